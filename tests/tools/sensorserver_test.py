"""SensorServer (Android) through the real viewer: ./vantrelix watch --sensorserver against a
loopback SensorServer (tests/tools/fake_sensorserver.py, the app's own messages and close codes)
that sends junk of every kind, holds its events and lets them go at once (Wi-Fi power save), drops
its connection with no close frame, goes silent (the screen off), has its server stopped and
started again by the user (4004), samples 5 times a second, and has its connection closed in the
app (4005); a phone with no accelerometer (4001); every other close code the app has, told in
words. The rows must follow the phone in order, each sample applied at its own time on the phone.
./vantrelix panel --sensorserver URL, and the page's typed live stop and live sensorserver URL
--invert, read on the panel's page in headless Chromium.

--invert with each phone that reports the opposite sign (phyphox, here through a server that
writes its answers' heads and bodies apart; Sensor Logger; SensorServer): the rows name the
phone's poses, --save has the samples as applied. The mirror's :live sensorserver URL. The
phyphox client through a server that writes heads and bodies apart does not wait for its own
delayed acknowledgements.

usage: sensorserver_test.py [feed|ends|codes|bounds|refused|invert|mirror|panel|quick-ack]...
"""

import os
import re
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from tool_harness import BUILD, ROOT, SCRIPT, Pane, check, check_nothing_left, main, tool_env, wait_for  # noqa: E402
from mirror_test import mirrored, type_command, wait_end, wait_ready, wait_status  # noqa: E402
from fake_phones import FakePhyphox, FakeSensorLogger, HeadThenBody, Pacer, Recording  # noqa: E402
from fake_sensorserver import FakeSensorServer  # noqa: E402
import live_test  # noqa: E402
from live_test import START_S, Watcher, check_in_order, expected_orientations, saved_samples  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "tools"))

PREFIX_NAME = "tools-sensorserver"
PREFIX = os.path.join(BUILD, "wine", PREFIX_NAME)
XVFB_BASE = 420
# live_test's Watcher starts watch in the prefix its module names: this test's own.
live_test.PREFIX_NAME, live_test.PREFIX, live_test.XVFB_BASE = PREFIX_NAME, PREFIX, XVFB_BASE
# The panel's case: a prefix of its own, for the X11 driver (the others' is a watch's).
PANEL_PREFIX_NAME = "tools-sensorserver-panel"
PANEL_XVFB_BASE = 460
WAIT_S = 20
ASKED = "/sensor/connect?type=android.sensor.accelerometer"


class Inverted(Recording):
    """A recording as a phone that reports the opposite sign gives it: every axis negated."""

    def force(self, i):
        return tuple(-v for v in Recording.force(self, i))


def case_feed():
    rec = Recording([("face-up", 2), ("portrait", 3), ("landscape", 3), ("reverse-landscape", 3),
                     ("face-up", 3), ("portrait", 2)], rate=100)
    phone = FakeSensorServer(rec, rate=100)
    save = os.path.join(tempfile.mkdtemp(prefix="vt-sensorserver-"), "sensorserver session.csv")
    # The address as the app shows it, less its ws:// (which may be left out).
    w = Watcher(["--sensorserver", phone.url[len("ws://"):], "--save", save, "--for", "120"], rec)
    try:
        w.wait(lambda: w.shown, "the first sample", START_S)
        check(phone.requests[0] == ASKED, "the feed asked %s, not %s" % (phone.requests[0], ASKED))

        for what, do, says in [
                ("junk", lambda: [phone.junk(k) for k in ("not JSON", "binary", "not 3 values",
                                                          "strings for numbers", "no timestamp")], None),
                ("a burst", lambda: phone.burst(1.0), None),
                ("a connection dropped with no close frame", phone.drop, None),
                ("silence", lambda: phone.silence(3.0), "no event for"),
        ]:
            mark, said = phone.next, len(w.errors)
            do()
            if says:
                w.wait(lambda: w.said(says, said), "%s: the status saying '%s'" % (what, says))
            w.wait_shown_after(mark, "the rows after %s" % what)
        check(phone.connections == 2, "the feed connected %d times, not twice (once more after the drop)"
              % phone.connections)

        # The server stopped on the phone for 2.5 s: asked again every second, and on by itself.
        mark, said = phone.next, len(w.errors)
        phone.stop_server(2.5)
        check(w.said("4004 Server stopped", said) and w.said("asking again every second", said),
              "the status did not tell the stopped server:\n%s" % "\n".join(w.errors[said:]))
        check(1 <= phone.refused_while_stopped <= 4, "while the server was stopped for 2.5 s the feed "
              "asked %d times" % phone.refused_while_stopped)
        w.wait_shown_after(mark, "the rows after the server started again")

        # The app's default rate, 5 a second: told, with the setting to change.
        said = len(w.errors)
        phone.set_rate(5)
        w.wait(lambda: w.said("set its sampling rate to 10000 µs", said), "the status telling the slow rate")
        phone.set_rate(100)
        w.wait(lambda: w.shown[-1] == len(rec) - 1, "the phone's last sample")

        # The user closes the connection in the app: the feed ends, says so, and asks no more.
        said, connections = len(w.errors), phone.connections
        phone.close_all(4005)
        w.wait(lambda: w.said("closed in the app", said) and w.said("the feed has ended", said),
               "the status telling the connection closed in the app")
        time.sleep(2.0)     # twice the feed's retry period: nothing to wait for but its absence
        check(phone.connections == connections, "the feed connected again after 4005")
        rc = w.end()
        check(rc == 0, "watch ended with %s:\n%s" % (rc, "\n".join(w.errors)))
        check_in_order(w, "SensorServer")
        want = expected_orientations(rec)
        check(w.orientations == want, "the rows named %s, the phone was turned %s" % (w.orientations, want))
        final = w.errors[-1]
        for words in ("dropped 5 (1 binary, 1 no timestamp, 1 not 3 values, 1 not JSON, 1 not a number)",
                      "the connection dropped with no close frame"):
            check(words in final, "the last status lacks '%s': %s" % (words, final))

        # Each sample at its own time on the phone, a burst's too: the saved times are the
        # phone's, from the first sample. A few sent as the connection dropped may be lost.
        times, saved = saved_samples(save, rec)
        sent = sorted(phone.sent)
        check(saved == sorted(saved) and len(set(sent) - set(saved)) <= 5 and set(saved) <= set(sent),
              "--save has %d samples, the phone sent %d" % (len(saved), len(sent)))
        first = phone.ns_of[saved[0]]
        off = [(i, t) for i, t in zip(saved, times) if abs(t - (phone.ns_of[i] - first) * 1e-9) > 2e-6]
        check(not off, "samples not applied at the phone's times (index, time): %s" % off[:5])
    finally:
        w.end()
        phone.stop()
    check_nothing_left(PREFIX)


def case_ends():
    """A phone with no accelerometer: said, and the feed ends (asking again would get the same)."""
    rec = Recording([("face-up", 1)], rate=100)
    phone = FakeSensorServer(rec, has_accelerometer=False)
    w = Watcher(["--sensorserver", phone.url, "--for", "120"], rec)
    try:
        w.wait(lambda: w.said("this phone has no accelerometer") and w.said("the feed has ended"),
               "the status telling the phone has no accelerometer", START_S)
        time.sleep(2.0)     # twice the feed's retry period
        check(phone.connections == 1, "the feed connected %d times to a phone with no accelerometer"
              % phone.connections)
        rc = w.end()
        check(rc == 0, "watch ended with %s:\n%s" % (rc, "\n".join(w.errors)))
        check(not w.shown, "the rows showed samples of a phone with none")
    finally:
        w.end()
        phone.stop()
    check_nothing_left(PREFIX)


def case_codes():
    """Every close code of the app told in words: those a new connection would only meet again
    end the feed, a stopped server and any other close are asked again every second."""
    from vantrelix import live
    cases = [
        (4001, "no accelerometer", True),
        (4002, "4002 unsupported request", True),
        (4003, "4003 a parameter missing", True),
        (4004, "4004 Server stopped", False),
        (4005, "closed in the app", True),
        (4006, "4006 a bad list of sensor types", True),
        (4007, "4007 a bad list of sensor types", True),
        (4008, "4008 no sensor type given", True),
        (1001, "the app closed the connection (1001", False),
    ]
    for code, words, ends in cases:
        phone = FakeSensorServer(Recording([("face-up", 1)], rate=100))
        phone.close_with = code
        feed = live.LiveThread(live.SensorServerSource(phone.url, lambda line: None))
        try:
            feed.start()
            if ends:
                check(wait_for(lambda: feed.stats()["state"] == "ended", WAIT_S),
                      "%d: the feed did not end: %s" % (code, feed.status()))
                time.sleep(1.5)     # past the retry period: nothing to wait for but its absence
                check(phone.connections == 1, "%d: asked %d times" % (code, phone.connections))
            else:
                # Asked again, and closed again: the status read between two connections (a
                # connection just made says "connected" until the app's close comes).
                check(wait_for(lambda: phone.connections >= 2 and feed.stats()["state"] != "connected", WAIT_S),
                      "%d: not asked again: %s" % (code, feed.status()))
                check(feed.stats()["state"] != "ended", "%d: the feed ended" % code)
            status = feed.status()
            check(words in status, "%d: the status lacks '%s': %s" % (code, words, status))
            check(("the feed has ended" in status) == ends and ("every second" in status) == (not ends),
                  "%d: the status does not say whether it asks again: %s" % (code, status))
        finally:
            feed.stop()
            phone.stop()


def case_bounds():
    """A message over the feed's size closes the connection, which is made again; a flood beyond
    the feed's rate is dropped and counted; a phone that stops answering pings counts as gone
    and is asked again. Each said."""
    from vantrelix import live
    live.sensorserver.HEARTBEAT_S = 1.0
    phone = FakeSensorServer(Recording([("face-up", 20)], rate=100))
    feed = live.LiveThread(live.SensorServerSource(phone.url, lambda line: None))
    try:
        feed.start()
        check(wait_for(lambda: feed.stats()["samples"] > 0, WAIT_S), "no sample: %s" % feed.status())
        phone.junk("over 4 KiB")
        check(wait_for(lambda: phone.connections >= 2 and feed.stats()["state"] == "connected", WAIT_S),
              "not connected again after a message too large: %s" % feed.status())
        check("a message over 4096 bytes" in feed.status() and feed.stats()["dropped"].get("over 4096 bytes") == 1,
              "the message too large not told: %s" % feed.status())
        # Three seconds' worth at once: a second's is taken, most of the rest dropped.
        phone.flood(3 * live.sensorserver.MAX_RATE)
        check(wait_for(lambda: feed.stats()["dropped"].get("over 1000 a second", 0) >= 1000, WAIT_S),
              "a flood not bounded: %s" % feed.status())
        connections = phone.connections
        phone.vanish()
        check(wait_for(lambda: phone.connections > connections, WAIT_S),
              "a phone gone silent without a word was not connected again: %s" % feed.status())
        check("the phone stopped answering" in feed.status(), "not told: %s" % feed.status())
    finally:
        feed.stop()
        phone.stop()


def case_refused():
    """Command lines refused before anything starts, each with its one line."""
    import subprocess
    from tool_harness import SCRIPT
    for command, args, words in [
            ("watch", ["--sensorserver", "http://127.0.0.1:8080"], "--sensorserver takes the address SensorServer shows"),
            ("watch", ["--sensorserver", "ws://phone:99999"], "has no valid port"),
            ("watch", ["--invert"], "--invert goes with --phyphox URL or --listen PORT or --sensorserver URL"),
            ("run", ["--invert", "--trace", "docs/turned-by-hand.csv"], "--invert goes with"),
            ("panel", ["--invert"], "--invert goes with"),
            ("watch", ["--sensorserver", "ws://phone:8080", "--phyphox", "http://phone:8080"], "exclude each other"),
            ("watch", ["--phone-page", "127.0.0.1:0", "--invert"], "the phone page finds the phone's sign itself"),
            ("watch", ["--save", "x.csv"], "or --sensorserver URL")]:
        r = subprocess.run([SCRIPT, command] + args, cwd=ROOT, env=tool_env(PREFIX_NAME, XVFB_BASE),
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        check(r.returncode == 2 and words in r.stderr, "%s %s: %d %s" % (command, " ".join(args), r.returncode, r.stderr))


def check_inverted_run(args, rec, phone_did, what, save):
    w = Watcher(args + ["--invert", "--save", save, "--for", "90"], rec)
    try:
        w.wait(lambda: w.shown, "%s: the first sample" % what, START_S)
        phone_did(w)
        w.wait(lambda: w.shown[-1] == len(rec) - 1, "%s: the phone's last sample" % what)
        rc = w.end()
        check(rc == 0, "%s: watch ended with %s:\n%s" % (what, rc, "\n".join(w.errors)))
        check_in_order(w, what)
        want = expected_orientations(rec)
        check(w.orientations == want, "%s: the rows named %s, the phone was turned %s" % (
            what, w.orientations, want))
        check(w.said("(axes inverted)"), "%s: the status does not say the axes are inverted:\n%s" % (
            what, "\n".join(w.errors)))
        # The samples as applied: the recording's own, not the phone's opposite.
        _times, saved = saved_samples(save, rec)
        check(len(saved) >= 10 and saved == sorted(saved), "%s: --save has %d samples" % (what, len(saved)))
    finally:
        w.end()


def case_invert():
    folder = tempfile.mkdtemp(prefix="vt-invert-")
    segments = [("face-up", 1), ("landscape", 2), ("face-down", 2), ("portrait", 2)]

    # phyphox, through a server that writes each answer's head and body apart.
    rec = Inverted(segments)
    phyphox = HeadThenBody(FakePhyphox(rec))
    try:
        check_inverted_run(["--phyphox", phyphox.url], rec, lambda w: None, "phyphox --invert",
                           os.path.join(folder, "phyphox.csv"))
    finally:
        phyphox.stop()

    # Sensor Logger on an iPhone with "Standardise Units & Frames" off.
    rec = Inverted(segments)
    pusher = []

    def push(w):
        w.wait(lambda: w.said("point the app at"), "the address to point the app at", START_S)
        url = re.search(r"(http://127\.0\.0\.1:\d+/data)", next(
            line for line in w.errors if "point the app at" in line)).group(1)
        phone = FakeSensorLogger(url, rec)
        pusher.append(phone)

        def send():
            pace = Pacer(0.2)
            while phone.next < len(rec):
                phone.send(phone.message())
                pace.next()
        threading.Thread(target=send, daemon=True).start()
    w = Watcher(["--listen", "127.0.0.1:0", "--invert", "--for", "90",
                 "--save", os.path.join(folder, "sensor-logger.csv")], rec)
    try:
        push(w)
        w.wait(lambda: w.shown and w.shown[-1] == len(rec) - 1, "Sensor Logger --invert: the phone's last sample",
               START_S)
        rc = w.end()
        check(rc == 0, "Sensor Logger --invert: watch ended with %s:\n%s" % (rc, "\n".join(w.errors)))
        check_in_order(w, "Sensor Logger --invert")
        check(w.orientations == expected_orientations(rec), "Sensor Logger --invert: the rows named %s" % w.orientations)
        check(w.said("(axes inverted)"), "Sensor Logger --invert: not said:\n%s" % "\n".join(w.errors))
        _times, saved = saved_samples(os.path.join(folder, "sensor-logger.csv"), rec)
        check(saved == list(range(len(rec))), "Sensor Logger --invert: --save has %d of %d samples" % (
            len(saved), len(rec)))
    finally:
        w.end()
        for phone in pusher:
            phone.close()

    # SensorServer on a phone that reports the opposite sign.
    rec = Recording(segments, rate=100)
    phone = FakeSensorServer(rec, sign=-1)
    try:
        check_inverted_run(["--sensorserver", phone.url], rec, lambda w: None, "SensorServer --invert",
                           os.path.join(folder, "sensorserver.csv"))
    finally:
        phone.stop()
    check_nothing_left(PREFIX)


def case_mirror():
    rec = Recording([("face-up", 1), ("landscape", 3), ("upside-down", 30)], rate=100)
    phone = FakeSensorServer(rec)
    pane = Pane("sensorserver", height=40)
    try:
        pane.start(["run"], tool_env(PREFIX_NAME, XVFB_BASE))
        wait_ready(pane)
        type_command(pane, "live sensorserver %s --invert" % phone.url)
        wait_status(pane, "live: SensorServer %s (axes inverted): " % phone.url, WAIT_S)
        type_command(pane, "live stop")
        wait_status(pane, "stopped after", WAIT_S)
        type_command(pane, "live sensorserver %s" % phone.url)
        wait_status(pane, "live: SensorServer %s: " % phone.url, WAIT_S)
        check(wait_for(lambda: mirrored(pane.screen())[1].get("Orient.") == "UpsideDown", WAIT_S),
              "the rows did not follow SensorServer to upside down:\n%s" % pane.screen())
        wait_status(pane, "samples/s, newest", WAIT_S)
        type_command(pane, "live sensorserver")
        wait_status(pane, "usage: :live phyphox URL | :live listen [ADDR:]PORT | ", WAIT_S)
        # The status wraps at the pane's width: its words, whatever the lines.
        check(":live sensorserver URL" in " ".join(pane.screen().split()),
              "the usage lacks :live sensorserver URL:\n%s" % pane.screen())
        pane.keys("q")
        wait_end(pane)
        check(phone.connections == 2, "the mirror's feeds connected %d times, not twice" % phone.connections)
    finally:
        phone.stop()
        pane.close()
    check_nothing_left(PREFIX)


def case_panel():
    """./vantrelix panel --sensorserver URL: the panel's rows follow the phone; the page's typed
    `live stop` ends the feed, and `live sensorserver URL --invert` starts it again with the
    phone's axes inverted, for a phone that reports the opposite sign."""
    from panel_driver import Browser, PanelRun

    def wait_page(browser, script, what):
        check(wait_for(lambda: browser.driver.execute_script(script), WAIT_S), "the panel's page: %s" % what)

    def typed(browser, line):
        field = browser.driver.find_element("id", "command")
        field.clear()
        field.send_keys(line + "\n")

    def orient(name):
        return "const r = window.panel.state.rows; return r.length == 8 && r[5][1] === '%s'" % name

    rec = Recording([("face-up", 1), ("landscape", 3), ("upside-down", 120)], rate=100, unique=False)
    phone = FakeSensorServer(rec)
    run = browser = None
    try:
        env = tool_env(PANEL_PREFIX_NAME, PANEL_XVFB_BASE)
        run = PanelRun(SCRIPT, ["--port", "0", "--sensorserver", phone.url], env, START_S)
        check(run.wait(lambda: run.url, WAIT_S), "the panel did not say its address:\n%s" % run.output())
        browser = Browser()
        browser.driver.get(run.url)
        wait_page(browser, orient("UpsideDown"), "the rows did not follow SensorServer to upside down")
        wait_page(browser, "const l = window.panel.state.live; return l && l.indexOf(%r) >= 0"
                  % ("SensorServer " + phone.url), "the live status does not name SensorServer's address")
        typed(browser, "live stop")
        wait_page(browser, "return !window.panel.state.live", "the typed live stop did not end the feed")
        typed(browser, "pose face-up")
        wait_page(browser, orient("FaceUp"), "the typed pose did not take the handset")
        # The phone from now on reports the opposite sign: --invert gives the rows its pose.
        phone.sign = -1
        typed(browser, "live sensorserver %s --invert" % phone.url)
        wait_page(browser, "const l = window.panel.state.live; return l && l.indexOf('(axes inverted)') >= 0",
                  "the typed live sensorserver --invert is not in the status")
        wait_page(browser, orient("UpsideDown"), "the rows did not follow the inverted phone to upside down")
        check(phone.connections == 2, "the panel's feeds connected %d times, not twice" % phone.connections)
    finally:
        for part in (browser, run):
            if part is not None:
                part.stop()
        phone.stop()
    check_nothing_left(os.path.join(BUILD, "wine", PANEL_PREFIX_NAME))


def case_quick_ack():
    """phyphox's client through a server that writes each answer's head and body apart, with
    Nagle's algorithm on (Python's http.server): the body waits on the phone until the head is
    acknowledged, and Linux's delayed acknowledgement is 40 ms at the least. An answer that took
    35 ms or more waited for that timer; one within it did not (a loopback answer takes well
    under a millisecond here). Counted, not timed: a loaded machine may slow a few answers, the
    timer slows every one (30 of 30 without the quick acknowledgement)."""
    from vantrelix import live
    rec = Recording([("face-up", 5)])
    phone = FakePhyphox(rec)
    server = HeadThenBody(phone)
    try:
        # The feed's client (http.client) and the one written for it.
        for client in (live.StdHTTP, live.PhoneHTTP):
            http = client(server.url)
            waited = []
            try:
                for _ in range(30):
                    started = time.monotonic()
                    body = http.get("/config")
                    took = time.monotonic() - started
                    check(b'"accelerometer"' in body, "not the phone's /config: %r" % body[:80])
                    if took >= 0.035:
                        waited.append(round(took * 1000))
                    time.sleep(0.02)    # the feed's gap between an answer and its next request
            finally:
                http.close()
            check(len(waited) <= 10, "%s: %d of 30 answers waited for the delayed acknowledgement (ms: %s)" % (
                client.__name__, len(waited), waited))
    finally:
        server.stop()


if __name__ == "__main__":
    main({"feed": case_feed, "ends": case_ends, "codes": case_codes, "bounds": case_bounds, "refused": case_refused,
          "invert": case_invert,
          "mirror": case_mirror, "panel": case_panel, "quick-ack": case_quick_ack})
