#!/usr/bin/env python3
"""How fresh the viewer's rows are when the phone's own browser drives the handset, and what the
phone page's feed costs: Debian's headless Chromium opens the page on loopback, DevTools moves its
accelerometer about 100 times a second, and the page sends each devicemotion event at the
browser's own rate (about 60 a second).

- latency: for each reading the rows show, the time from the page having it (the event's time, on
  the page's clock: its timeOrigin plus the event's timeStamp) to the first frame of the probe,
  reading the window every 10 ms, that shows it;
- the floor: the same, with the samples written straight to the service at 60 a second by this
  process (no browser, no page, no feed): what the service, the viewer and the probe take;
- CPU: the share of a core the feed adds: this process (where the feed runs on a thread of its
  own, beside the session's readers of the probe and the service; the thread that moves the
  browser's readings is the phone's and left out), the service and the wine server, against the
  same session with the handset moved by a command every 100 ms (the rows change as often) and
  no page streaming.

Prints a Markdown table. usage: phone_page_bench.py BUILD_DIR [--runs N] [--seconds S]
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = os.path.join(ROOT, "tools")
sys.dont_write_bytecode = True
from debian_python import need  # noqa: E402

need("aiohttp", "selenium")

sys.path.insert(0, TOOLS)
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vantrelix.live import cert as live_cert  # noqa: E402
from vantrelix.live import phone_page  # noqa: E402
from vantrelix.watch import WatchSession  # noqa: E402
from watch_bench import cell, measure, print_table  # noqa: E402
from phone_page_test import PhoneBrowser  # noqa: E402

PROBE_MS = 10
G = 9.80665
STEP = 0.1          # m/s^2: Chromium rounds its readings so
SIDE = 61           # readings x, y in SIDE steps each: SIDE * SIDE told apart
GOALS = (30, 45)
CPU_GOAL = 2.0
PUSH_PER_S = 100


def reading(i):
    """The i-th reading (m/s^2, face up), told apart from the others by x and y alone."""
    code = i % (SIDE * SIDE)
    return ((code % SIDE - SIDE // 2) * STEP, (code // SIDE - SIDE // 2) * STEP, 9.8)


def code_of(tilts):
    """The reading a frame's TiltX and TiltY show, as its code, or None."""
    try:
        x, y = (int(t) for t in tilts)
    except (TypeError, ValueError):
        return None
    cx = int(round(-x * G / 1000 / STEP)) + SIDE // 2
    cy = int(round(-y * G / 1000 / STEP)) + SIDE // 2
    if not (0 <= cx < SIDE and 0 <= cy < SIDE):
        return None
    code = cy * SIDE + cx
    rx, ry, _ = reading(code)
    # A frame with one row of a reading and the other of the next is none of them.
    if (int(round(-rx * 1000 / G)), int(round(-ry * 1000 / G))) != (x, y):
        return None
    return code


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def thread_cpu_seconds(tid):
    """A thread's CPU seconds, from the scheduler's account in nanoseconds (/proc's tick counts
    step by 10 ms)."""
    try:
        with open("/proc/self/task/%d/schedstat" % tid) as f:
            return int(f.read().split()[0]) / 1e9
    except (OSError, IndexError, ValueError):
        return None


def threads_cpu():
    """tid -> CPU seconds of each thread of this process."""
    out = {}
    for name in os.listdir("/proc/self/task"):
        value = thread_cpu_seconds(int(name))
        if value is not None:
            out[int(name)] = value
    return out


def process_share(before, after, elapsed, leave_out):
    """% of a core this process's threads took between two threads_cpu(), leaving out a thread
    (the one that moves the readings: the phone's part, or the commands' stand-in for it)."""
    total = sum(v - before.get(tid, 0.0) for tid, v in after.items() if tid != leave_out)
    return total / elapsed * 100


class Rows:
    """The first time (wall clock) each reading's code was shown."""

    def __init__(self):
        self.first = {}
        self.base = 0               # codes of this part start here

    def __call__(self, frame):
        code = code_of((frame.text(1003), frame.text(1004)))
        if code is not None and code not in self.first:
            self.first[code] = time.time()


def one_run(build, prefix, seconds, config):
    logs = tempfile.mkdtemp(prefix="vt-phone-bench-")
    session = WatchSession(os.path.join(build, "bin"), prefix, logs, PROBE_MS)
    rows = Rows()
    source = browser = None
    out = {}
    try:
        session.start(demo=False)
        session.wait_ready()
        session.on_frame = rows

        # The floor: samples straight to the service, 60 a second, each its own reading.
        sent = {}
        t0 = time.monotonic()
        n = int(seconds * 60)
        for k in range(n):
            due = t0 + k / 60.0
            time.sleep(max(0.0, due - time.monotonic()))
            x, y, z = reading(k)
            sent[k] = time.time()
            session.send("sample %r %r %r %r" % (k / 60.0, -x * 1000 / G, -y * 1000 / G, -z * 1000 / G),
                         keep_answer=False)
        session.send("sample end", keep_answer=False)
        time.sleep(0.5)
        out["floor"] = [(rows.first[c] - sent[c]) * 1000 for c in sent if c in rows.first]
        rows.first.clear()

        # The page.
        had = {}                    # code -> the page's time of its first event with it (s)

        def on_sample(wall, x, y, z):
            code = code_of((int(round(-x * 1000 / G)), int(round(-y * 1000 / G))))
            if code is not None and code not in had:
                had[code] = wall
        source = phone_page.PhonePageSource(
            0, lambda line: session.send(line, keep_answer=False, flush=False), host="127.0.0.1",
            flush=session.flush_input, handset=phone_page.session_rows(session), config_dir=config)
        source.on_sample = on_sample
        source.start()
        browser = PhoneBrowser(live_cert.spki_sha256_base64(source.certificate.cert))
        browser.driver.get(source.addresses()[0])
        browser.wait_text("connection", r"^connected", "the bench's page")
        browser.hold(reading(SIDE * SIDE - 1))
        browser.driver.find_element("id", "start").click()
        browser.hold(reading(SIDE * SIDE - 1))
        deadline = time.monotonic() + 10
        while source.stats()["sign"] is None and time.monotonic() < deadline:
            time.sleep(0.05)
        if source.stats()["sign"] != 1:
            raise SystemExit("phone_page_bench: the page's sign was not found: %s" % source.status())
        rows.first.clear()
        had.clear()
        stop = threading.Event()

        def push(per_second, limit):
            k = 0
            start = time.monotonic()
            while not stop.is_set() and k < limit:
                browser.reading("accelerometer", reading(k))
                k += 1
                time.sleep(max(0.0, start + k / per_second - time.monotonic()))
        pusher = threading.Thread(target=push, args=(PUSH_PER_S, int(seconds * PUSH_PER_S)), daemon=True)
        pusher.start()
        pusher.join(seconds * 3 + 30)
        time.sleep(0.5)
        out["page"] = [(rows.first[c] - had[c]) * 1000 for c in had if c in rows.first]
        out["rate"] = source.stats()["rate"]

        # CPU: the page streaming (its readings moved 10 times a second) ...
        tid = source.loop.thread.native_id
        stop.clear()
        pusher = threading.Thread(target=push, args=(10, 10 ** 6), daemon=True)
        pusher.start()
        time.sleep(1)
        before, whole = thread_cpu_seconds(tid), threads_cpu()
        applied = source.stats()["samples"]
        wall = time.monotonic()
        streaming = measure(prefix, seconds)
        elapsed = time.monotonic() - wall
        out["cpu_rate"] = (source.stats()["samples"] - applied) / elapsed
        out["thread"] = (thread_cpu_seconds(tid) - before) / elapsed * 100
        out["process"] = process_share(whole, threads_cpu(), elapsed, pusher.native_id)
        stop.set()
        pusher.join(10)
        browser.driver.find_element("id", "stop").click()
        # ... against the handset moved by a command every 100 ms, no page streaming.
        moving = threading.Event()

        def move():
            k = 0
            while not moving.is_set():
                session.send("gravity %d %d -1000" % (k % 41 - 20, k % 37 - 18), keep_answer=False)
                k += 1
                time.sleep(0.1)
        mover = threading.Thread(target=move, daemon=True)
        mover.start()
        time.sleep(1)
        whole = threads_cpu()
        wall = time.monotonic()
        still = measure(prefix, seconds)
        out["process"] -= process_share(whole, threads_cpu(), time.monotonic() - wall, mover.native_id)
        moving.set()
        mover.join(5)
        out["service"] = sum(streaming.get(k, 0.0) - still.get(k, 0.0) for k in ("service", "wine server"))
        out["split"] = (streaming, still)
    finally:
        if browser is not None:
            browser.stop()
        if source is not None:
            source.stop()
        session.stop(close_timeout=10)
        shutil.rmtree(logs, ignore_errors=True)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=8)
    args = parser.parse_args()
    if args.seconds > 30:
        parser.error("--seconds: at most 30 (the readings told apart last 37 s at 100 a second)")
    build = os.path.abspath(args.build)
    prefix = os.environ.get("VANTRELIX_BENCH_PREFIX", os.path.join(build, "wine", "bench"))
    if not os.path.exists(os.path.join(prefix, "system.reg")):
        raise SystemExit("phone_page_bench: no prefix at %s (./vantrelix bench makes it)" % prefix)
    config = tempfile.mkdtemp(prefix="vt-phone-bench-config-")
    runs = []
    try:
        for _ in range(args.runs):
            r = one_run(build, prefix, args.seconds, config)
            runs.append(r)
            print("phone_page_bench: page p50 %.1f p95 %.1f ms over %d readings (%d samples/s); floor p50 %.1f "
                  "p95 %.1f ms; feed thread %.2f %% at %.0f samples/s, this process %+.2f %%, service + wine server %+.2f %% (%s)" % (
                      statistics.median(r["page"]), percentile(r["page"], 95), len(r["page"]), r["rate"],
                      statistics.median(r["floor"]), percentile(r["floor"], 95), r["thread"], r["cpu_rate"], r["process"],
                      r["service"], r["split"]), file=sys.stderr)
    finally:
        shutil.rmtree(config, ignore_errors=True)

    def met(value, goal):
        return "yes" if value <= goal else "**no**"
    p50 = [statistics.median(r["page"]) for r in runs]
    p95 = [percentile(r["page"], 95) for r in runs]
    f50 = [statistics.median(r["floor"]) for r in runs]
    f95 = [percentile(r["floor"], 95) for r in runs]
    thread = [r["thread"] for r in runs]
    process = [r["process"] for r in runs]
    service = [r["service"] for r in runs]
    total = [a + b for a, b in zip(process, service)]
    rows = [
        ("phone page: page to rows, p50 (ms)", cell(p50), "≤ %d" % GOALS[0], met(statistics.median(p50), GOALS[0])),
        ("phone page: page to rows, p95 (ms)", cell(p95), "≤ %d" % GOALS[1], met(statistics.median(p95), GOALS[1])),
        ("the floor (samples straight to the service at 60/s), p50 / p95 (ms)", "%s / %s" % (cell(f50), cell(f95)),
         "—", "—"),
        ("phone page: samples a second the page sent", cell([r["rate"] for r in runs]), "~60", "—"),
        ("phone page: the feed's CPU, this process (its thread %s) + service + wine server (%% of a core)"
         % cell(thread), "%s = %s + %s" % (cell(total), cell(process), cell(service)), "≤ %g %%" % CPU_GOAL,
         met(statistics.median(total), CPU_GOAL)),
    ]
    print("Phone page: %d runs; headless Chromium on loopback, its accelerometer moved %d times a second and "
          "its devicemotion events at its own rate; latency over %g s, the probe reading every %d ms (up to %d ms "
          "of each figure is the probe's); CPU over %g s against the handset moved by a command every 100 ms. "
          "Each cell: median (min–max)." % (args.runs, PUSH_PER_S, args.seconds, PROBE_MS, PROBE_MS, args.seconds))
    print()
    print_table(rows)


if __name__ == "__main__":
    main()
