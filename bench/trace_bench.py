#!/usr/bin/env python3
"""Figures of the simulated handset playing recordings: trace_bench.py BUILD_DIR

Prints a Markdown table: the service's CPU while it plays a 100 Hz recording, the time from
`trace FILE` to its `ok` for a 100 MB file, the time a stop takes to end the player in each of
its states (waiting, behind its samples, skipping to a --from, re-reading blank lines before a
header, reading a line that never ends on a pipe or a file's hole, opening a trace whose first
line never ends), how long a --fast-to cue takes
through the 100 MB file, and how late samples are applied against their recorded times (the service's --trace-timing log). Runs gsensor-service.exe under wine in a
prefix of its own, BUILD_DIR/wine/trace-bench, made from BUILD_DIR/wine/base and removed again
with every file the bench wrote.
"""
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
from vantrelix.session import Session  # noqa: E402

HZ = 100
CPU_SECONDS = 30
DRIFT_SECONDS = 30           # played at x1
LONG_MINUTES = 10            # played at x10
LONG_SPEED = 10
BIG_BYTES = 100 * 1000 * 1000
HOLE_BYTES = 8 << 30         # sparse: no disk taken
BLANK_BYTES = 100 * 1000 * 1000


def fail(message):
    print("trace_bench: " + message, file=sys.stderr)
    sys.exit(1)


def write_recording(path, seconds, hz=HZ):
    """A hand-held phone at 100 Hz: face up, tipping slowly, with tremor (m/s^2, force felt)."""
    with open(path, "w") as f:
        f.write("t,x,y,z\n")
        for i in range(int(seconds * hz)):
            t = i / hz
            a = 0.6 * math.sin(t / 7.0)
            f.write("%.2f,%.4f,%.4f,%.4f\n" % (t, 9.80665 * math.sin(a) + 0.05 * math.sin(13 * t),
                                              0.05 * math.sin(17 * t), 9.80665 * math.cos(a)))


def drain_fifo(path):
    """Reads what a stopped trace left in the bench's pipe, so that the next case starts afresh."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        while True:
            try:
                if not os.read(fd, 1 << 16):
                    break
            except BlockingIOError:
                break
    finally:
        os.close(fd)


def write_big(path, size):
    line_count = 0
    with open(path, "w") as f:
        f.write("t,x,y,z\n")
        chunk = []
        written = 0
        i = 0
        while written < size:
            line = "%.2f,0.0312,-0.0127,9.8066\n" % (i / HZ)
            chunk.append(line)
            written += len(line)
            i += 1
            if len(chunk) == 10000:
                f.write("".join(chunk))
                chunk = []
        f.write("".join(chunk))
        line_count = i
    return line_count


class Service:
    def __init__(self, bench, args):
        self.lines = []
        self.changed = threading.Condition()
        self.proc = subprocess.Popen(["wine", os.path.join(bench.bin, "gsensor-service.exe"), "--ack"] + args,
                                     cwd=bench.bin, env=bench.env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.sent = 0
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._drain, daemon=True).start()
        if not self.wait(lambda: "ready" in self.lines, 60):
            fail("the service did not start (%s)" % " ".join(args))

    def _read(self):
        for raw in self.proc.stdout:
            with self.changed:
                self.lines.append(raw.decode("utf-8", "replace").strip())
                self.changed.notify_all()

    def _drain(self):
        self.errors = []
        for raw in self.proc.stderr:
            self.errors.append(raw.decode("utf-8", "replace").rstrip())

    # A session's wait: until condition() holds, tested whenever a line has come (self.changed),
    # or until timeout seconds have passed; whether it held.
    wait = Session.wait

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        self.sent += 1
        return self.sent

    def command(self, line, timeout=30):
        n = self.send(line)
        if not self.wait(lambda: "ok %d" % n in self.lines or "error %d" % n in self.lines, timeout):
            fail("no answer to %r" % line)
        if "ok %d" % n not in self.lines:
            fail("%r refused: %s" % (line, "; ".join(self.errors[-2:])))

    def states(self):
        with self.changed:
            return [l for l in self.lines if l.startswith("state ")]

    def quit(self):
        try:
            self.send("quit")
            self.proc.stdin.close()
        except (BrokenPipeError, ValueError):
            pass
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def wineserver_pids(prefix):
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % entry) as f:
                if not f.read().strip().startswith("wineserver"):
                    continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                if ("WINEPREFIX=" + prefix).encode() in f.read().split(b"\0"):
                    pids.append(int(entry))
        except OSError:
            pass
    return pids


class Bench:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.bin = os.path.join(self.build, "bin")
        self.prefix = os.path.join(self.build, "wine", "trace-bench")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES=os.environ.get("WINEDLLOVERRIDES", "mscoree,mshtml="))
        self.made_prefix = False
        self.tmp = tempfile.mkdtemp(prefix="trace-bench-", dir=os.path.join(self.build))

    def setup(self):
        if not os.path.isfile(os.path.join(self.bin, "gsensor-service.exe")):
            fail("no %s/gsensor-service.exe; build first" % self.bin)
        if not os.path.isfile(os.path.join(self.prefix, "system.reg")):
            base = os.path.join(self.build, "wine", "base")
            if not os.path.isfile(os.path.join(base, "system.reg")):
                fail("no base prefix at %s (./vantrelix bench makes it)" % base)
            shutil.rmtree(self.prefix, ignore_errors=True)
            subprocess.run(["cp", "-a", base, self.prefix], check=True)
            self.made_prefix = True
        subprocess.run(["wineserver", "-p"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def cleanup(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.tmp, ignore_errors=True)
        if self.made_prefix:
            shutil.rmtree(self.prefix, ignore_errors=True)

    def winpath(self, path):
        return "Z:" + path.replace("/", "\\")

    def path(self, name):
        return os.path.join(self.tmp, name)

    def cpu(self):
        rec = self.path("cpu.csv")
        write_recording(rec, CPU_SECONDS + 10)
        svc = Service(self, [])
        idle0, t0 = cpu_ticks(svc.proc.pid), time.monotonic()
        time.sleep(10)
        idle = (cpu_ticks(svc.proc.pid) - idle0) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - t0)
        servers = wineserver_pids(self.prefix)
        svc.command('trace "%s"' % self.winpath(rec))
        time.sleep(2)
        c0, s0, t0 = cpu_ticks(svc.proc.pid), sum(cpu_ticks(p) for p in servers), time.monotonic()
        time.sleep(CPU_SECONDS)
        c1, s1, t1 = cpu_ticks(svc.proc.pid), sum(cpu_ticks(p) for p in servers), time.monotonic()
        playing = svc.states()[-1].endswith("trace=playing")
        svc.quit()
        if not playing:
            fail("the recording ended before the CPU was measured")
        tick = os.sysconf("SC_CLK_TCK")
        return (100 * (c1 - c0) / tick / (t1 - t0), 100 * (s1 - s0) / tick / (t1 - t0) if servers else None,
                100 * idle)

    def start_big(self):
        big = self.path("big.csv")
        write_big(big, BIG_BYTES)
        size = os.path.getsize(big)
        svc = Service(self, [])
        times = []
        for _ in range(5):
            t0 = time.monotonic()
            svc.command('trace "%s"' % self.winpath(big))
            times.append(time.monotonic() - t0)
            svc.command("trace stop")
        svc.command("sync done")
        t0 = time.monotonic()
        svc.command("sync round-trip")
        round_trip = time.monotonic() - t0
        svc.quit()
        return statistics.median(times), max(times), round_trip, size

    def stops(self, runs=5, settle=0.3):
        """Milliseconds from sending a stop to its answer, the player in each state; and from
        quit to the service's end, with and without a player behind its samples."""
        waiting = self.path("stop-waiting.csv")
        write_recording(waiting, 60)
        dense = self.path("stop-dense.csv")
        with open(dense, "w") as f:
            # A microsecond apart at x1000: the player is behind from its first pass.
            f.write("t,x,y,z\n" + "".join("%.6f,0,0,9.80665\n" % (i * 1e-6) for i in range(20000)))
        big = self.path("big.csv")
        if not os.path.exists(big):
            write_big(big, BIG_BYTES)
        behind = 'trace "%s" --loop --speed 1000' % self.winpath(dense)
        # A file whose last line is a hole of 8 GiB (no line feed in it), read just after the
        # first sample; and a --loop whose every pass first reads 100 MB of blank lines again.
        hole = self.path("stop-hole.csv")
        with open(hole, "w") as f:
            f.write("t,x,y,z\n0,0,0,9.80665\n")
            f.truncate(HOLE_BYTES)
        blank = self.path("stop-blank.csv")
        with open(blank, "w") as f:
            for _ in range(BLANK_BYTES // 1000000):
                f.write("\n" * 1000000)
            f.write("t,x,y,z\n0,0,0,9.80665\n0.001,0,0,9.80665\n")
        # A pipe whose writer has sent a header and a sample, and then part of a line, and
        # nothing more: held open by the bench (read and write, so that neither end waits for
        # the other to open).
        fifo = self.path("stop-pipe")
        os.mkfifo(fifo)
        writer = os.open(fifo, os.O_RDWR)
        # (what, the trace, the stop, whether the trace may end on its own before the stop, the
        # bytes the pipe is given first)
        cases = [
            ("waiting for its next sample", 'trace "%s"' % self.winpath(waiting), "trace stop", False, None),
            ("behind its samples", behind, "trace stop", False, None),
            ("behind, then a pose", behind, "pose face-up", False, None),
            ("behind, then a new trace", behind, 'trace "%s" --to 0.01' % self.winpath(waiting), False, None),
            ("skipping to a --from in a %d MB file" % (BIG_BYTES // 1000000),
             'trace "%s" --from 1000000000' % self.winpath(big), "trace stop", False, None),
            ("a --loop re-reading %d MB of blank lines before its header" % (BLANK_BYTES // 1000000),
             'trace "%s" --loop' % self.winpath(blank), "trace stop", False, None),
            ("reading a line that never ends, on a pipe", 'trace "%s"' % self.winpath(fifo), "trace stop", False,
             b"t,x,y,z\n0,0,0,9.80665\n0.01,0,0,9.8"),
            ("a file ending in a %d GiB hole" % (HOLE_BYTES >> 30), 'trace "%s"' % self.winpath(hole), "trace stop",
             True, None),
        ]
        figures = []
        svc = Service(self, [])
        try:
            for what, start, stop, may_end, first in cases:
                times = []
                for _ in range(runs):
                    if first:
                        os.write(writer, first)
                    svc.command(start)
                    if not may_end:
                        time.sleep(settle)   # into the state: behind, or well into the skip
                        if svc.states()[-1:] != ["state demo=off trace=playing"]:
                            fail("the trace had ended before its stop (%s)" % what)
                    t0 = time.monotonic()
                    svc.command(stop)
                    times.append(time.monotonic() - t0)
                    svc.command("trace stop")
                    if first:
                        drain_fifo(fifo)
                figures.append((what, statistics.median(times), max(times)))
            # A trace whose first line never comes whole: the stop ends its opening (the trace
            # is refused), timed from the stop to its answer.
            times = []
            for _ in range(runs):
                os.write(writer, b"t,x,")
                n = svc.send('trace "%s"' % self.winpath(fifo))
                time.sleep(settle)
                if "ok %d" % n in svc.lines or "error %d" % n in svc.lines:
                    fail("a trace whose first line never ends was answered")
                t0 = time.monotonic()
                svc.command("trace stop")
                times.append(time.monotonic() - t0)
                if "error %d" % n not in svc.lines:
                    fail("a trace stopped while being opened was not refused")
                drain_fifo(fifo)
            figures.append(("opening a trace whose first line never ends, on a pipe", statistics.median(times),
                            max(times)))
        finally:
            os.close(writer)
        svc.quit()
        ends = {}
        for what, start in (("behind its samples", behind), ("no trace", None)):
            times = []
            for _ in range(runs):
                svc = Service(self, [])
                if start:
                    svc.command(start)
                    time.sleep(settle)
                t0 = time.monotonic()
                svc.send("quit")
                try:
                    svc.proc.wait(30)
                except subprocess.TimeoutExpired:
                    svc.proc.kill()
                    svc.proc.wait()
                    fail("the service did not end after quit (%s)" % what)
                times.append(time.monotonic() - t0)
            ends[what] = (statistics.median(times), max(times))
        return figures, ends

    def cue(self, runs=3):
        """Seconds for `trace BIG --fast-to END` to play the whole 100 MB file at once, every
        sample applied (what shot --at does before its last seconds), median of runs; and the
        recording's length in minutes."""
        big = self.path("big.csv")
        if not os.path.exists(big):
            write_big(big, BIG_BYTES)
        svc = Service(self, [])
        times = []
        for _ in range(runs):
            ends = len([l for l in svc.states() if l == "state demo=off trace=none"])
            t0 = time.monotonic()
            svc.command('trace "%s" --fast-to 1000000000' % self.winpath(big))
            if not svc.wait(lambda: len([l for l in svc.states() if l == "state demo=off trace=none"]) > ends, 600):
                fail("the cued trace did not end")
            times.append(time.monotonic() - t0)
        reports = [l for l in svc.lines if l.startswith("trace at=")]
        svc.quit()
        minutes = float(reports[-1].split()[1].split("=")[1]) / 60 if reports else float("nan")
        return statistics.median(times), max(times), minutes

    def drift(self, seconds, speed):
        rec = self.path("drift-%d.csv" % speed)
        write_recording(rec, seconds)
        timing = self.path("drift-%d.timing" % speed)
        svc = Service(self, ["--trace-timing", self.winpath(timing)])
        svc.command('trace "%s" --speed %g' % (self.winpath(rec), speed))
        if not svc.wait(lambda: svc.states()[-1:] == ["state demo=off trace=none"], seconds / speed + 60):
            fail("the recording did not end")
        svc.quit()
        rows = []
        with open(timing) as f:
            for line in f:
                n, due, applied = line.split()
                rows.append((int(n), int(due), int(applied)))
        expected = int(seconds * HZ)
        lines = [r[0] for r in rows]
        if lines != list(range(2, expected + 2)):
            fail("samples skipped or out of order: %d applied of %d" % (len(rows), expected))
        late = [(a - d) / 1000.0 for _, d, a in rows]
        if min(late) < 0:
            fail("a sample was applied early")
        tenth = max(1, len(late) // 10)
        return {"last": late[-1], "p99": sorted(late)[int(0.99 * (len(late) - 1))], "max": max(late),
                "first_tenth": statistics.mean(late[:tenth]), "last_tenth": statistics.mean(late[-tenth:]),
                "count": len(late)}


def main():
    if len(sys.argv) != 2:
        print("usage: trace_bench.py BUILD_DIR", file=sys.stderr)
        return 2
    bench = Bench(sys.argv[1])
    try:
        bench.setup()
        cpu, server, idle = bench.cpu()
        start, start_max, round_trip, size = bench.start_big()
        stops, ends = bench.stops()
        cue, cue_max, cue_minutes = bench.cue()
        d1 = bench.drift(DRIFT_SECONDS, 1)
        d10 = bench.drift(LONG_MINUTES * 60, LONG_SPEED)
    finally:
        bench.cleanup()

    def ms(v):
        return "%.2f" % v

    rows = [
        ("service CPU playing a 100 Hz recording (%% of one core, %d s)" % CPU_SECONDS, "%.2f" % cpu, "< 2", cpu < 2),
        ("  wine server meanwhile (% of one core)", "%.2f" % server if server is not None else "—", "—", None),
        ("  service CPU idle, no trace (% of one core)", "%.2f" % idle, "—", None),
        ("start of a %d MB file: `trace` to `ok` (ms, median of 5; max)" % (size // 1000000),
         "%.2f (%.2f)" % (start * 1000, start_max * 1000), "< 500", start < 0.5),
        ("  a `sync` command's round trip for comparison (ms)", "%.2f" % (round_trip * 1000), "—", None),
        ("every stop of a trace, on a pipe and a file alike: the stop to its answer, worst state (ms, max of 5)",
         ms(max(m for _, _, m in stops) * 1000), "< 100", max(m for _, _, m in stops) < 0.1),
    ] + [("  %s: median / max (ms)" % what, "%s / %s" % (ms(med * 1000), ms(mx * 1000)), "—", None)
         for what, med, mx in stops] + [
        ("  quit to the service's end, a trace behind / no trace (ms, median)",
         "%s / %s" % (ms(ends["behind its samples"][0] * 1000), ms(ends["no trace"][0] * 1000)), "—", None),
        ("a cue through a %d MB file (%.0f minutes): `--fast-to` its end, to the trace's end (s, median of 3; max)"
         % (size // 1000000, cue_minutes), "%.2f (%.2f)" % (cue, cue_max), "< 10", cue < 10),
        ("lateness at the end of %d s at x1 (ms)" % DRIFT_SECONDS, ms(d1["last"]), "< 5", d1["last"] < 5),
        ("  x1: mean lateness, first / last tenth (ms)", "%s / %s" % (ms(d1["first_tenth"]), ms(d1["last_tenth"])),
         "no growth", None),
        ("  x1: p99 / max lateness (ms)", "%s / %s" % (ms(d1["p99"]), ms(d1["max"])), "—", None),
        ("drift at the end of a 10-minute recording at x%d, wall clock (ms)" % LONG_SPEED, ms(d10["last"]),
         "< 5", d10["last"] < 5),
        ("  x%d: in recording time (ms); p99 / max wall (ms)" % LONG_SPEED,
         "%s; %s / %s" % (ms(d10["last"] * LONG_SPEED), ms(d10["p99"]), ms(d10["max"])), "< 5", None),
    ]
    print("| trace figure | value | goal | met |")
    print("| --- | --- | --- | --- |")
    for name, value, goal, met in rows:
        print("| %s | %s | %s | %s |" % (name, value, goal, "—" if met is None else ("yes" if met else "**no**")))
    print()
    print("Every sample of the drift runs applied, in order, none early (%d at x1, %d at x%d). Lateness is the "
          "service's own clock: when the reading was written against origin + t / speed." % (d1["count"], d10["count"],
                                                                                              LONG_SPEED))
    return 0


if __name__ == "__main__":
    sys.exit(main())
