#!/usr/bin/env python3
"""What a phone's live feed costs and how fresh the viewer's rows are with it, with a fake phone on
loopback at 200 samples a second (tests/tools/fake_phones.py, the apps' own formats):

- latency: for each sample the rows show, the time from the moment the phone had it (phyphox: it
  went into the app's buffer; Sensor Logger: the POST carrying it was sent) to the first frame of
  the probe, reading the window every 10 ms, that shows it;
- CPU: the share of a core the feed adds, ./vantrelix watch following the phone against the same
  watch with the handset moved by a command every 100 ms (the rows change as often): its own
  process (where the feed runs), the service and the wine server.

Prints a Markdown table. usage: live_bench.py BUILD_DIR [--runs N] [--seconds S]
"""

import argparse
import json
import os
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
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
try:
    import aiohttp  # noqa: F401
except ImportError:
    # Debian's python has Debian's aiohttp; another python3 may come first on PATH.
    if os.path.realpath(sys.executable) != os.path.realpath(PYTHON):
        os.execv(PYTHON, [PYTHON] + sys.argv)
    raise

sys.dont_write_bytecode = True
sys.path.insert(0, TOOLS)
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vantrelix import live  # noqa: E402
from fake_phones import FakePhyphox, FakeSensorLogger, Pacer, turning  # noqa: E402
from vantrelix.watch import WatchSession  # noqa: E402
from watch_bench import cell, measure, print_table  # noqa: E402

PROBE_MS = 10         # the probe's quickest reading
SETTLE_S = 8          # the start of wine, the service and the viewer is not measured
CPU_GOAL = 2.0
GOALS = {"phyphox": (30, 60), "Sensor Logger": (None, 110)}


recording = turning


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def latencies(build, prefix, kind, seconds):
    """ms from the phone having each sample to the rows first showing it. The phone is a process
    of its own, as a real one is: its times are not held up by this one's threads."""
    rec = recording(seconds + 5)
    logs = tempfile.mkdtemp(prefix="vt-live-bench-")
    session = WatchSession(os.path.join(build, "bin"), prefix, logs, PROBE_MS)
    first_seen = {}

    def seen(frame):
        tilts = tuple(frame.text(c) for c in (1003, 1004, 1002))
        if all(t is not None and t.lstrip("-").isdigit() for t in tilts):
            i = rec.find(tuple(int(t) for t in tilts))
            if i is not None and i not in first_seen:
                first_seen[i] = time.monotonic()
    phone = feed = None
    fake = [PYTHON, os.path.join(ROOT, "tests", "tools", "fake_phones.py")]
    try:
        session.start(demo=False)
        session.wait_ready()
        session.on_frame = seen
        if kind == "phyphox":
            phone = subprocess.Popen(fake + ["phyphox", str(seconds + 5)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
            source = live.session_source(("phyphox", phone.stdout.readline().strip()), session)
        else:
            source = live.session_source(("listen", "127.0.0.1:0"), session)
        feed = live.LiveThread(source)
        feed.start()
        if kind == "phyphox":
            time.sleep(seconds)
            out, _ = phone.communicate("quit\n", timeout=30)
        else:
            phone = subprocess.Popen(fake + ["sensor-logger", source.listening[0], str(seconds)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
            out, _ = phone.communicate(timeout=seconds + 30)
        had = dict((int(k), v) for k, v in json.loads(out.strip().splitlines()[-1]).items())
    finally:
        if feed is not None:
            feed.stop()
        session.stop(close_timeout=10)
        if phone is not None and phone.poll() is None:
            phone.kill()
            phone.wait()
        shutil.rmtree(logs, ignore_errors=True)
    return [(first_seen[i] - had[i]) * 1000 for i in first_seen if i in had]


def watch_cpu(build, prefix, seconds, folder, kind=None):
    """CPU of watch (its own process: the feed's), the service and the wine server, with the feed
    following a phone, or with the handset moved by a command every 100 ms."""
    phone = None
    rec = recording(SETTLE_S + seconds + 40, unique=False)
    args = [PYTHON, "-m", "vantrelix.watch", "--bin", os.path.join(build, "bin"), "--prefix", prefix,
            "--logs", os.path.join(build, "logs", "bench-live"), "--for", str(SETTLE_S + seconds + 30)]
    if kind == "phyphox":
        phone = FakePhyphox(rec)
        phone.unequal_every = 0
        args += ["--phyphox", phone.url]
    elif kind == "Sensor Logger":
        args += ["--listen", "127.0.0.1:0"]
    else:
        # The handset moved at the viewer's rate by commands: the rows change as often as with a
        # phone, so that the watch's printing of them is no part of the feed's figure.
        moved = os.path.join(folder, "moved.scenario")
        with open(moved, "w") as f:
            for k in range(int((SETTLE_S + seconds + 30) * 10)):
                f.write("gravity %d %d -1000\nwait 100\n" % (k % 41 - 20, k % 37 - 18))
        args += ["--scenario", moved]
    watch = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    stop = threading.Event()
    sender = None
    try:
        watch.stdout.readline()
        threading.Thread(target=lambda: watch.stdout.read(), daemon=True).start()
        if kind == "Sensor Logger":
            line = ""
            while "point the app at" not in line:
                line = watch.stderr.readline()
                if not line:
                    raise SystemExit("live_bench: watch --listen did not say where it listens")
            url = line.rsplit(" ", 1)[1].strip()
            phone = FakeSensorLogger(url, rec)

            def push():
                pace = Pacer(0.2)
                while not stop.is_set() and phone.next < len(rec):
                    phone.send(phone.message())
                    pace.next()
            sender = threading.Thread(target=push, daemon=True)
            sender.start()
        threading.Thread(target=lambda: watch.stderr.read(), daemon=True).start()
        time.sleep(SETTLE_S)
        figures = measure(prefix, seconds, {"watch": watch.pid})
    finally:
        stop.set()
        if sender is not None:
            sender.join(5)
        watch.terminate()
        try:
            watch.wait(60)
        except subprocess.TimeoutExpired:
            watch.kill()
            watch.wait()
        if isinstance(phone, FakePhyphox):
            phone.stop()
        elif phone is not None:
            phone.close()
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()
    if args.seconds > 12:
        parser.error("--seconds: at most 12 (the fake phone's samples tell apart 18 s at 200 a second)")
    build = os.path.abspath(args.build)
    prefix = os.environ.get("VANTRELIX_BENCH_PREFIX", os.path.join(build, "wine", "bench"))
    if not os.path.exists(os.path.join(prefix, "system.reg")):
        raise SystemExit("live_bench: no prefix at %s (./vantrelix bench makes it)" % prefix)

    lat = {"phyphox": [], "Sensor Logger": []}
    base, cpu = [], {"phyphox": [], "Sensor Logger": []}
    folder = tempfile.mkdtemp(prefix="vt-live-bench-")
    try:
        for _ in range(args.runs):
            for kind in lat:
                values = latencies(build, prefix, kind, args.seconds)
                lat[kind].append((statistics.median(values), percentile(values, 95), len(values)))
                print("live_bench: %s latency p50 %.1f ms, p95 %.1f ms over %d samples shown" % (
                    kind, lat[kind][-1][0], lat[kind][-1][1], len(values)), file=sys.stderr)
            base.append(watch_cpu(build, prefix, args.seconds, folder))
            for kind in cpu:
                cpu[kind].append(watch_cpu(build, prefix, args.seconds, folder, kind))
            print("live_bench: still %s; %s" % (base[-1], "; ".join(
                "%s %s" % (k, v[-1]) for k, v in cpu.items())), file=sys.stderr)
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    def added(runs, name):
        return [r.get(name, 0.0) - b.get(name, 0.0) for r, b in zip(runs, base)]

    def met(value, goal):
        return "yes" if value <= goal else "**no**"

    rows = []
    for kind, (p50_goal, p95_goal) in GOALS.items():
        p50 = [r[0] for r in lat[kind]]
        p95 = [r[1] for r in lat[kind]]
        rows.append(("%s: phone to rows, p50 (ms)" % kind, cell(p50),
                     "≤ %d" % p50_goal if p50_goal else "—",
                     met(statistics.median(p50), p50_goal) if p50_goal else "—"))
        rows.append(("%s: phone to rows, p95 (ms)" % kind, cell(p95), "≤ %d" % p95_goal,
                     met(statistics.median(p95), p95_goal)))
    for kind in cpu:
        parts = [added(cpu[kind], name) for name in ("watch", "service", "wine server")]
        total = [sum(v) for v in zip(*parts)]
        rows.append(("%s: the feed's CPU, watch's process + service + wine server (%% of a core)" % kind,
                     "%s = %s + %s + %s" % (cell(total), cell(parts[0]), cell(parts[1]), cell(parts[2])),
                     "≤ %g %%" % CPU_GOAL, met(statistics.median(total), CPU_GOAL)))
    print("Live feed: %d runs; a fake phone on loopback at 200 samples a second; latency over %g s, "
          "the probe reading every %d ms (so up to %d ms of each figure is the probe's); CPU over %g s, "
          "%d s after the start, against the same watch with the handset moved by a command every 100 ms. "
          "Each cell: median (min–max)." % (args.runs, args.seconds, PROBE_MS, PROBE_MS, args.seconds, SETTLE_S))
    print()
    print_table(rows)


if __name__ == "__main__":
    main()
