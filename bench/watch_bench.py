#!/usr/bin/env python3
"""What ./vantrelix watch and plot cost: the time plot takes for an hour's log, and the share of
a core the watch takes beside the viewer (its own process, the probe that reads the window, and
what the probe's reads add to the wine server). Prints a Markdown table.

usage: watch_bench.py BUILD_DIR [--runs N] [--seconds S]
"""

import argparse
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = os.path.join(ROOT, "tools")
# The tools' package, for this process and the tools it starts (python3 -m vantrelix.…).
os.environ["PYTHONPATH"] = TOOLS + os.pathsep + os.environ["PYTHONPATH"] if os.environ.get("PYTHONPATH") else TOOLS
sys.dont_write_bytecode = True
sys.path.insert(0, TOOLS)
from vantrelix.session import ROWS  # noqa: E402

# Debian's python, which has Debian's matplotlib; another python3 may come first on PATH.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
PLOT_GOAL_S = 3.0
WATCH_GOAL_PERCENT = 2.0
VIEWER_POLL_MS = 100
SETTLE_S = 8          # the start of wine, the service and the viewer is not measured

ORIENTATIONS = ["Portrait", "Landscape", "FaceDown", "Rev.Landscape", "UpsideDown", "FaceUp"]
WHEEL = [("Gesture", "Clockwise"), ("Gesture", "Clockwise"), ("Touch", "Wheel"),
         ("Gesture", "CounterClockwise"), ("Touch", "PaneLeft"), ("Touch", "PaneRight"), ("Touch", "WheelCenter")]


def hour_log(path, rate):
    """A watch log of an hour at rate samples a second, shaped as the demo motion shows: a
    turn every 3.5 s, an orientation named 1.5 s after each, a wheel turn or touch every 2.5 s."""
    rng = random.Random(7)
    labels = [label for _cid, label in ROWS]
    with open(path, "w") as f:
        f.write(",".join(["time"] + labels) + "\n")
        for i in range(3600 * rate):
            t = i / float(rate)
            phase = t / 21.0 * 2 * math.pi
            gx, gy = math.sin(phase) * 1000, math.sin(phase * 2 + 1) * 1000
            gz = -math.sqrt(max(0.0, 1e6 - gx * gx - gy * gy * 0.5))
            tilt = [int(v + rng.uniform(-15, 15)) for v in (gx, gy, gz)]
            angle = [int(math.degrees(math.asin(max(-1, min(1, v / 1000.0))))) for v in (gx, gy)]
            events = {"Orient.": "", "Gesture": "", "Touch": ""}
            if t % 3.5 < 1.5:
                events["Orient."] = ORIENTATIONS[int(t // 3.5) % len(ORIENTATIONS)]
            if t % 2.5 < 1.5:
                row, name = WHEEL[int(t // 2.5) % len(WHEEL)]
                events[row] = name
            f.write("%.3f,%d,%d,%d,%d,%d,%s,%s,%s\n" % (t, angle[0], angle[1], tilt[0], tilt[1], tilt[2],
                                                       events["Orient."], events["Gesture"], events["Touch"]))


def time_plot(log, out, runs):
    taken = []
    for _ in range(runs):
        start = time.monotonic()
        result = subprocess.run([PYTHON, "-m", "vantrelix.plot", log, out],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True)
        taken.append(time.monotonic() - start)
        if result.returncode != 0:
            raise SystemExit("watch_bench: plot failed: %s" % result.stderr.strip())
    return taken


# ----------------------------------------------------------------------------------------------
# CPU


def cpu_seconds(pid):
    """tid -> CPU seconds of each thread of process pid, from the scheduler's account in
    nanoseconds (/proc's tick counts step by 10 ms: 0.1 % of a core over a 10 s window); None when
    the process has gone."""
    out = {}
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return None
    for tid in tasks:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                out[tid] = int(f.read().split()[0]) / 1e9
        except (OSError, IndexError, ValueError):
            pass
    return out


def cpu_between(before, after):
    """CPU seconds between two cpu_seconds() of one process: each thread's own difference (a
    thread started meanwhile counts from zero; one that ended takes its time with it)."""
    return sum(v - before.get(tid, 0.0) for tid, v in after.items())


def prefix_processes(prefix):
    """pid -> what it is, for the live processes of the wine prefix."""
    found = {}
    needle = ("WINEPREFIX=" + prefix).encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if needle not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        for part, name in (("wineserver", "wine server"), ("vantrelix-probe", "probe"),
                           ("vantrelix.exe", "viewer"), ("gsensor-service", "service")):
            if part in cmdline:
                found[int(pid)] = name
                break
        else:
            found[int(pid)] = "wine's own"
    return found


def measure(prefix, seconds, extra=None):
    """Percent of one core per kind of process over seconds (extra: name -> pid of processes
    outside the prefix)."""
    processes = prefix_processes(prefix)
    processes.update((pid, name) for name, pid in (extra or {}).items())
    before = dict((pid, cpu_seconds(pid)) for pid in processes)
    start = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - start
    out = {}
    for pid, name in processes.items():
        a, b = before[pid], cpu_seconds(pid)
        if a is not None and b is not None:
            out[name] = out.get(name, 0.0) + cpu_between(a, b) / elapsed * 100
    return out


def wineserver(prefix, flag):
    env = dict(os.environ, WINEPREFIX=prefix)
    subprocess.run(["wineserver", flag], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def viewer_alone(build, prefix, seconds):
    """The service in demo mode and the viewer, nobody reading the window."""
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)
    wineserver(prefix, "-k")
    wineserver(prefix, "-w")
    bin_dir = os.path.join(build, "bin")
    service = subprocess.Popen(["wine", "gsensor-service.exe", "--ack", "--demo"], cwd=bin_dir, env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    viewer = None
    try:
        if service.stdout.readline().strip() != b"ready":
            raise SystemExit("watch_bench: the service did not start")
        viewer = subprocess.Popen(["wine", "vantrelix.exe"], cwd=bin_dir, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(SETTLE_S)
        return measure(prefix, seconds)
    finally:
        service.stdin.close()
        wineserver(prefix, "-k")
        wineserver(prefix, "-w")
        for p in (service, viewer):
            if p is not None:
                p.wait()


def viewer_watched(build, prefix, seconds, folder, interval_ms=None):
    """The same with ./vantrelix watch reading it and writing its CSV (the probe reading every
    interval_ms, or at its own rate, the mirror's)."""
    log = os.path.join(folder, "watched.csv")
    interval = ["--probe-interval", str(interval_ms)] if interval_ms else []
    watch = subprocess.Popen([PYTHON, "-m", "vantrelix.watch", "--bin", os.path.join(build, "bin"),
                              "--prefix", prefix, "--logs", os.path.join(build, "logs", "bench-watch"),
                              "--for", str(SETTLE_S + seconds + 30), "--csv", log] + interval,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # Its first lines come once the viewer is up; the rest is read as it comes.
        watch.stdout.readline()
        time.sleep(SETTLE_S)
        threading.Thread(target=lambda: watch.stdout.read(), daemon=True).start()
        figures = measure(prefix, seconds, {"watch": watch.pid})
    finally:
        watch.terminate()
        try:
            watch.wait(60)
        except subprocess.TimeoutExpired:
            watch.kill()
            watch.wait()
    if watch.returncode != 0:
        raise SystemExit("watch_bench: watch failed (%d): %s" % (watch.returncode, watch.stderr.read().decode()))
    return figures


def cell(values, digits=3):
    if not values:
        return "—"
    fmt = "%%.%dg" % digits
    if len(values) == 1:
        return fmt % values[0]
    return "%s (%s–%s)" % (fmt % statistics.median(values), fmt % min(values), fmt % max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=15)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    prefix = os.environ.get("VANTRELIX_BENCH_PREFIX", os.path.join(build, "wine", "bench"))
    if not os.path.exists(os.path.join(prefix, "system.reg")):
        base = os.path.join(build, "wine", "base")
        if not os.path.exists(os.path.join(base, "system.reg")):
            raise SystemExit("watch_bench: no base prefix at %s (./vantrelix bench makes it)" % base)
        shutil.rmtree(prefix, ignore_errors=True)
        subprocess.run(["cp", "-a", base, prefix], check=True)

    folder = tempfile.mkdtemp(prefix="vt-watch-bench-")
    try:
        plots = {}
        for rate in (10, 20):
            log = os.path.join(folder, "hour-%d.csv" % rate)
            hour_log(log, rate)
            plots[rate] = time_plot(log, os.path.join(folder, "hour.png"), args.runs)
            print("watch_bench: plot of %d samples: %s s" % (3600 * rate, cell(plots[rate])), file=sys.stderr)

        alone, watched, slower = [], [], []
        for _ in range(args.runs):
            alone.append(viewer_alone(build, prefix, args.seconds))
            watched.append(viewer_watched(build, prefix, args.seconds, folder))
            slower.append(viewer_watched(build, prefix, args.seconds, folder, VIEWER_POLL_MS))
            print("watch_bench: alone %s; watched %s; every %d ms %s" % (
                alone[-1], watched[-1], VIEWER_POLL_MS, slower[-1]), file=sys.stderr)
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    def share(runs, name):
        return [r.get(name, 0.0) for r in runs]

    def cost(runs):
        extra = [w.get("wine server", 0.0) - a.get("wine server", 0.0) for a, w in zip(alone, runs)]
        return extra, [w.get("watch", 0.0) + w.get("probe", 0.0) + e for w, e in zip(runs, extra)]
    server_extra, total = cost(watched)
    _extra, total_slower = cost(slower)
    rows = [
        ("plot of a one-hour log, 36,000 samples (s)", cell(plots[10]), "< %g s" % PLOT_GOAL_S,
         "yes" if statistics.median(plots[10]) < PLOT_GOAL_S else "**no**"),
        ("plot of an hour as watch writes it, 72,000 samples (s)", cell(plots[20]), "—", "—"),
        ("watch: its own process (% of one core)", cell(share(watched, "watch")), "—", "—"),
        ("watch: the probe reading the window (%)", cell(share(watched, "probe")), "—", "—"),
        ("watch: what the probe adds to the wine server (%)", cell(server_extra), "—", "—"),
        ("watch: all of it (%)", cell(total), "< %g %%" % WATCH_GOAL_PERCENT,
         "yes" if statistics.median(total) < WATCH_GOAL_PERCENT else "**no**"),
        ("watch with the probe reading every %d ms, as the viewer polls: all of it (%%)" % VIEWER_POLL_MS,
         cell(total_slower), "< %g %%" % WATCH_GOAL_PERCENT,
         "yes" if statistics.median(total_slower) < WATCH_GOAL_PERCENT else "**no**"),
        ("beside it: the viewer (%)", cell(share(watched, "viewer")), "—", "—"),
        ("beside it: the viewer, not watched (%)", cell(share(alone, "viewer")), "—", "—"),
    ]
    print("Watch and plot: %d runs; CPU over %g s of the demo motion, %d s after the start, the watch "
          "writing its CSV. Each cell: median (min–max)." % (args.runs, args.seconds, SETTLE_S))
    print()
    print_table(rows)


def print_table(rows):
    """The benches' figures as a Markdown table: figure, value, goal, met."""
    print("| figure | value | goal | met |")
    print("| --- | --- | --- | --- |")
    for row in rows:
        print("| %s |" % " | ".join(row))


if __name__ == "__main__":
    main()
