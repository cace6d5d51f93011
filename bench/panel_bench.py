#!/usr/bin/env python3
"""What ./vantrelix panel costs and how quick it is, with the page open in a headless Chromium:
a click on a pose button to the window's Orient. row showing it, and to its readings (read by a
probe of the bench's own every 10 ms, beside the panel's); a change of the window to the page
having drawn its picture (from the X server's notice of the change to the page's word that it
drew it); the panel's server (its whole process: the HTTP and WebSocket server, the reader of the
probe, the picture stream) in % of one core while the window stands still and under the demo
motion, which changes it ten times a second; how long the panel takes to quit (Quit on the page,
Ctrl-C) while another page has stopped reading, against a quit with the page alone. Prints a
Markdown table.

usage: panel_bench.py BUILD_DIR [--clicks N] [--seconds S]
"""

import argparse
import json
import os
import sys
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
from panel_driver import Browser, PageSocket, PanelRun, Probe, stop_all  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
XVFB_BASE = 420
START_S = 90
# The window's pose after each click, and what its rows then show.
POSES = [("landscape", "Landscape", (-1000, 0, 0)), ("portrait", "Portrait", (0, -1000, 0))]


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    k = (len(values) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / float(CLOCK_TICKS)


def cpu_share(pid, seconds):
    start_cpu, start = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)     # the span measured
    return 100.0 * (cpu_seconds(pid) - start_cpu) / (time.monotonic() - start)


def stats(run):
    with urllib.request.urlopen("%sstats?token=%s" % (run.base(), run.token()), timeout=10) as r:
        return json.loads(r.read().decode())


def tilts(rows):
    try:
        return tuple(int(rows[n]) for n in ("TiltX", "TiltY", "TiltZ"))
    except (KeyError, ValueError):
        return None


def wait_until(test, timeout):
    deadline = time.monotonic() + timeout
    while not test():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out")
        time.sleep(0.02)


def quit_with_page(env, build, prefix, how, stalled=True, stall_s=3.0):
    """A panel with a page reading all it is sent and (stalled) another that has stopped reading
    for stall_s (its connection full), then asked to quit (how: "quit" from the good page, or
    "sigint"): the seconds from the asking to the viewer's window gone (its close, the viewer's
    own; read by a probe of the bench's own) and to the panel's end."""
    run = good = still = probe = None
    try:
        run = PanelRun(os.path.join(ROOT, "vantrelix"), ["--port", "0"], env, START_S)
        good = PageSocket(run.port(), run.token())
        wait_until(lambda: good.pictures > 0, 30)
        if stalled:
            still = PageSocket(run.port(), run.token(), stalled=True)
        probe = Probe(os.path.join(build, "bin"), prefix, run.display, interval=10)
        wait_until(lambda: tilts(probe.rows()) is not None, 30)
        gone = {}

        def on_frame(frame, at):
            if frame.dialog is None and "at" not in gone:
                gone["at"] = at
        probe.on_frame = on_frame
        time.sleep(stall_s)     # the stalled page's connection fills under the demo's pictures
        start = time.monotonic()
        if how == "quit":
            good.send('{"do": "quit"}')
        else:
            run.process.send_signal(2)
        probe.wait(lambda: "at" in gone, 30)
        probe.stop()
        probe = None
        if run.end(60) is None:
            raise RuntimeError("the panel did not quit within 60 s")
        return gone.get("at", float("nan")) - start, time.monotonic() - start
    finally:
        stop_all(probe, good, still, run)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--clicks", type=int, default=40)
    parser.add_argument("--seconds", type=float, default=15)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    prefix = os.path.join(build, "wine", "bench-panel")
    env = dict(os.environ, VANTRELIX_PREFIX=prefix, VANTRELIX_XVFB_BASE=str(XVFB_BASE),
               VANTRELIX_SKIP_BUILD="1", VANTRELIX_BUILD_DIR=build)
    env.pop("DISPLAY", None)
    run = PanelRun(os.path.join(ROOT, "vantrelix"), ["--port", "0"], env, START_S)
    probe = browser = None
    try:
        browser = Browser()
        d = browser.driver
        d.get(run.url)
        wait_until(lambda: d.execute_script("return window.panel.pictures > 0 && window.panel.state.viewer == 'up'"), 30)
        probe = Probe(os.path.join(build, "bin"), prefix, run.display, interval=10)
        wait_until(lambda: tilts(probe.rows()) is not None, 30)
        # The demo paused: each click is the only change.
        d.find_element("css selector", "#demo").click()
        wait_until(lambda: d.execute_script("return window.panel.state.service.demo === false"), 10)

        seen = {}

        def on_frame(frame, at):
            rows = dict((label, text) for _cid, label, text in frame.rows)
            want = seen.get("want")
            if want is None:
                return
            name, tilt = want
            wall = time.time()
            if "orient" not in seen and rows.get("Orient.") == name:
                seen["orient"], seen["orient_wall"] = at, wall
            if "readings" not in seen and tilts(rows) == tilt:
                seen["readings"], seen["readings_wall"] = at, wall
        probe.on_frame = on_frame
        orient_ms, readings_ms, starts = [], [], []
        page_orient_ms, page_readings_ms = [], []
        buttons = dict((pose, d.find_element("css selector", "[data-pose=%s]" % pose)) for pose, _n, _t in POSES)
        for i in range(args.clicks + 1):
            pose, name, tilt = POSES[i % len(POSES)]
            with probe.changed:
                seen.clear()
                seen["want"] = (name, tilt)
            start = time.monotonic()
            buttons[pose].click()
            starts.append(start)
            probe.wait(lambda: "orient" in seen and "readings" in seen, 5)
            clicked = d.execute_script("return window.panel.clickedAt") / 1000.0
            if i > 0:      # the first click may find the handset at that pose already
                if "orient" in seen:
                    orient_ms.append((seen["orient"] - start) * 1000)
                    page_orient_ms.append((seen["orient_wall"] - clicked) * 1000)
                if "readings" in seen:
                    readings_ms.append((seen["readings"] - start) * 1000)
                    page_readings_ms.append((seen["readings_wall"] - clicked) * 1000)
            # The next click after the event row has had a poll to settle.
            time.sleep(0.25)
        probe.on_frame = None
        requests = [t for t, what in stats(run)["requests"] if what == "pose"][-len(starts):]
        to_server_ms = [(r - s) * 1000 for r, s in zip(requests[1:], starts[1:])]
        probe.stop()
        probe = None

        # Still: nothing changes the window; the page stays open.
        # The last event row clears 1.5 s after its event.
        wait_until(lambda: d.execute_script(
            "return window.panel.state.rows.slice(5).every(r => r[1] === '')"), 10)
        time.sleep(0.5)     # its last picture has gone out
        before = stats(run)["pictures"]
        still_cpu = cpu_share(run.pid(), args.seconds)
        still_pictures = stats(run)["pictures"] - before

        # The demo motion: the readings change with each of the viewer's 100 ms polls.
        d.find_element("css selector", "#demo").click()
        wait_until(lambda: d.execute_script("return window.panel.state.service.demo === true"), 10)
        time.sleep(1)
        s0 = stats(run)
        t0 = time.monotonic()
        moving_cpu = cpu_share(run.pid(), args.seconds)
        s1 = stats(run)
        rate = (s1["pictures"] - s0["pictures"]) / (time.monotonic() - t0)
        picture_ms = s1["picture_latency_ms"]
        picture_server_ms = s1["picture_server_ms"]

        d.find_element("css selector", "#quit").click()
        run.end(30)
    finally:
        stop_all(probe, browser, run)
    quits = [(how, stalled, quit_with_page(env, build, prefix, how, stalled))
             for how, stalled in (("quit", True), ("sigint", True), ("quit", False))]

    def cell(values):
        return "%.1f (p50 %.1f, max %.1f; n=%d)" % (percentile(values, 95), percentile(values, 50),
                                                      max(values) if values else float("nan"), len(values))
    rows = [
        ("click on a pose to the window's Orient. row, p95 (ms)", cell(page_orient_ms), "<= 50",
         percentile(page_orient_ms, 95) <= 50),
        ("click on a pose to the window's readings, p95 (ms)", cell(page_readings_ms), "<= 150",
         percentile(page_readings_ms, 95) <= 150),
        ("the same from WebDriver's click command: Orient. row, p95 (ms)", cell(orient_ms), "—", None),
        ("the same from WebDriver's click command: readings, p95 (ms)", cell(readings_ms), "—", None),
        ("of which WebDriver's click command to the panel's server, p95 (ms)", cell(to_server_ms), "—", None),
        ("a change of the window to the page's picture, p95 (ms)", cell(picture_ms), "<= 150",
         percentile(picture_ms, 95) <= 150),
        ("of which the change to its picture ready to send, p95 (ms)", cell(picture_server_ms), "—", None),
        ("panel's server, window still, page open (% of a core)",
         "%.2f (%d pictures in %g s)" % (still_cpu, still_pictures, args.seconds), "<= 5", still_cpu <= 5),
        ("panel's server under the demo (% of a core)", "%.2f (%.1f pictures a second)" % (moving_cpu, rate),
         "<= 15", moving_cpu <= 15),
    ]
    for how, stalled, (window_s, end_s) in quits:
        rows.append(("%s, %s: to the panel's end (of which the viewer's window gone) (s)" % (
            "Quit on the page" if how == "quit" else "Ctrl-C",
            "a page stalled beside (a panel with a stalled page quits within 2 s)" if stalled else "no page stalled"),
            "%.2f (%.2f)" % (end_s, window_s), "<= 2" if stalled else "—", end_s <= 2 if stalled else None))
    print("### The panel (bench/panel_bench.py)")
    print()
    print("%d clicks, alternating Landscape and Portrait, the window read every 10 ms by a probe of the "
          "bench's own; a click's time is its event's in the page (performance.timeOrigin + the event's "
          "timeStamp), against the machine's clock when the probe's frame was read; %g s still and %g s "
          "under the demo motion, with the page open in headless Chromium; the quits with a page that has "
          "stopped reading for 3 s beside one that reads (a panel each)." % (args.clicks, args.seconds, args.seconds))
    print()
    print("| figure | measured | goal | met |")
    print("| --- | --- | --- | --- |")
    for name, value, goal, met in rows:
        print("| %s | %s | %s | %s |" % (name, value, goal, "—" if met is None else "yes" if met else "**no**"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
