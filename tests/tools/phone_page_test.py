"""The phone's own browser drives the real viewer: the phone page served by this PC, opened in
Debian's headless Chromium (its certificate trusted by that browser alone), whose motion and
orientation sensors DevTools overrides as a phone's sensors move. The viewer's rows (read by the
session's probe) must show what the phone's accelerometer gives, in the device's frame: face up
on the phone reads face up on the handset whichever sign the browser gives its accelerometer,
portrait reads portrait, and turning the screen to landscape swaps no axis. The page shows what
the handset shows, the sign it found, the connection and its loss; a hidden tab stops the samples
and the PC's status says so; an iPhone's browser (its user agent, its permission asked on the
tap, a refusal said) and one that refuses the WebSocket (its samples then come as POSTs).

./vantrelix watch --phone-page prints the address, the fingerprint and the QR code on stderr and
the rows alone on stdout; ./vantrelix run --phone-page shows them in the mirror, the QR code beside
the window until the phone's first sample.

The guard, with no viewer: no token, another Host, another Origin, a route that is not the page's,
a flood of messages (dropped and counted), too many WebSockets; the certificate kept per user
with its key 0600, and the printed addresses and QR codes.

usage: phone_page_test.py [android|iphone|watch|mirror|panel|guard]...
"""

import asyncio
import base64
import json
import math
import os
import re
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from tool_harness import BUILD, SCRIPT, Failure, check, check_nothing_left, main, tool_env, wait_for  # noqa: E402
from panel_driver import Browser  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from vantrelix import live  # noqa: E402
from vantrelix.live import cert as live_cert, qr as live_qr  # noqa: E402
from vantrelix.live import phone_page  # noqa: E402
from vantrelix.watch import WatchSession  # noqa: E402

PREFIX_NAME = "tools-phone-page"
PREFIX = os.path.join(BUILD, "wine", PREFIX_NAME)
# The panel's case: a prefix of its own, for the X11 driver (the others' is a watch's).
PANEL_PREFIX_NAME = "tools-phone-panel"
G = 9.80665
WAIT_S = 20
START_S = 120
IPHONE_AGENT = ("Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 "
                "(KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1")


def quaternion(beta=0.0, gamma=0.0):
    """The relative orientation whose deviceorientation is (beta, gamma), as Chromium turns one
    into the other (about x first, then y)."""
    b, g = math.radians(beta) / 2, math.radians(gamma) / 2
    # q = qx(beta) * qy(gamma)
    return {"x": math.sin(b) * math.cos(g), "y": math.cos(b) * math.sin(g),
            "z": math.sin(b) * math.sin(g), "w": math.cos(b) * math.cos(g)}


class PhoneBrowser(Browser):
    """Headless Chromium that trusts the phone page's certificate alone, its sensors overridden."""

    def __init__(self, spki, agent=None, scripts=()):
        super().__init__(500, 900, args=["--ignore-certificate-errors-spki-list=" + spki])
        d = self.driver
        if agent:
            d.execute_cdp_cmd("Emulation.setUserAgentOverride", {"userAgent": agent, "platform": "iPhone"})
        for script in scripts:
            d.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": script})
        for kind in ("accelerometer", "linear-acceleration", "gyroscope", "relative-orientation"):
            d.execute_cdp_cmd("Emulation.setSensorOverrideEnabled", {"enabled": True, "type": kind})
        for kind in ("linear-acceleration", "gyroscope"):
            self.reading(kind, (0.0, 0.0, 0.0))

    def reading(self, kind, xyz):
        x, y, z = xyz
        self.driver.execute_cdp_cmd("Emulation.setSensorOverrideReadings",
                                    {"type": kind, "reading": {"xyz": {"x": x, "y": y, "z": z}}})

    def hold(self, accel, beta=0.0, gamma=0.0):
        """The phone held still: its accelerometer (m/s^2, the browser's own sign) and its angles."""
        self.reading("accelerometer", accel)
        self.driver.execute_cdp_cmd("Emulation.setSensorOverrideReadings",
                                    {"type": "relative-orientation", "reading": {"quaternion": quaternion(beta, gamma)}})

    def text(self, element_id):
        return self.driver.execute_script("return document.getElementById(arguments[0]).textContent", element_id)

    def wait_text(self, element_id, pattern, what, timeout=WAIT_S):
        deadline = time.monotonic() + timeout
        while True:
            text = self.text(element_id)
            if re.search(pattern, text):
                return text
            check(time.monotonic() < deadline, "%s: the page's %s says '%s', not /%s/ within %d s" % (
                what, element_id, text, pattern, timeout))
            time.sleep(0.05)



class Handset:
    """The real viewer with the simulated handset, fed by a phone page on loopback."""

    def __init__(self, config, save=None):
        subprocess.run([SCRIPT, "_prefix", PREFIX_NAME], env=tool_env(PREFIX_NAME, 420), check=True,
                       stdout=subprocess.DEVNULL, timeout=START_S)
        self.logs = tempfile.mkdtemp(prefix="vt-phone-page-")
        self.session = WatchSession(os.path.join(BUILD, "bin"), PREFIX, self.logs)
        self.session.on_frame = lambda frame: None
        self.thread = None
        self.session.start(demo=False)
        self.session.wait_ready()
        s = self.session
        self.source = phone_page.PhonePageSource(
            0, lambda line: s.send(line, keep_answer=False, flush=False), host="127.0.0.1", save=save,
            flush=s.flush_input, handset=phone_page.session_rows(s), config_dir=config)
        self.source.start()
        self.thread = self.source

    def rows(self):
        f = self.session.frame
        return {} if f is None or f.dialog is None else dict((label, text) for _c, label, text in f.rows)

    def wait_rows(self, want, what, timeout=WAIT_S):
        """Until the rows show want: {label: text or (low, high)}."""
        def ok():
            rows = self.rows()
            for label, value in want.items():
                text = rows.get(label)
                if isinstance(value, tuple):
                    if text is None or not re.fullmatch(r"-?\d+", text) or not value[0] <= int(text) <= value[1]:
                        return False
                elif text != value:
                    return False
            return True
        if not self.session.wait(ok, timeout):
            raise Failure("%s: the rows showed %s, not %s within %d s; the feed: %s" % (
                what, self.rows(), want, timeout, self.source.status()))

    def wait_status(self, fragment, what, timeout=WAIT_S):
        deadline = time.monotonic() + timeout
        while fragment not in self.source.status():
            check(time.monotonic() < deadline, "%s: the feed's status is '%s', without '%s'" % (
                what, self.source.status(), fragment))
            time.sleep(0.05)

    def stop(self):
        if self.thread is not None:
            self.thread.stop()
        self.session.stop(close_timeout=10)
        shutil.rmtree(self.logs, ignore_errors=True)


def mg(force):
    """The handset's reading of a force felt (m/s^2): milli-g of the gravity vector."""
    return tuple(int(round(-v * 1000 / G)) for v in force)


def around(values, slack=3):
    return {label: (v - slack, v + slack) for label, v in zip(("TiltX", "TiltY", "TiltZ"), values)}


FACE_UP = (0.5, 0.3, 9.8)       # the standard sign: face up reads z +9.8
PORTRAIT = (0.2, 9.8, 0.4)


def start_page(browser, handset):
    d = browser.driver
    d.get(handset.source.addresses()[0])
    check(d.current_url.rstrip("/") == "https://127.0.0.1:%d" % handset.source.port,
          "the token did not leave the address bar: %s" % d.current_url)
    check(d.get_cookie("vantrelix-phone-%d" % handset.source.port) is not None, "no cookie after the token")
    browser.wait_text("connection", r"^connected \(live\)$", "the page's WebSocket")


def case_android():
    config = tempfile.mkdtemp(prefix="vt-phone-config-")
    save = os.path.join(config, "phone page.csv")
    handset = browser = None
    try:
        handset = Handset(config, save)
        browser = PhoneBrowser(live_cert.spki_sha256_base64(handset.source.certificate.cert))
        start_page(browser, handset)
        # The handset starts face up and names an orientation when it changes: portrait first.
        browser.reading("accelerometer", PORTRAIT)
        browser.driver.find_element("id", "start").click()
        browser.hold(PORTRAIT, beta=90)
        handset.wait_rows(dict(around(mg(PORTRAIT)), **{"Orient.": "Portrait"}), "portrait")
        browser.hold(FACE_UP)
        handset.wait_rows(dict(around(mg(FACE_UP)), **{"Orient.": "FaceUp"}), "face up")
        browser.wait_text("sign", r"standard.*from the phone's orientation", "the sign")
        browser.wait_text("orientation", r"^FaceUp$", "what the handset shows")
        browser.wait_text("readings", r"Z -99\d", "the handset's readings")
        browser.wait_text("wake", r"kept on", "the Wake Lock")
        rate = int(browser.wait_text("rate", r"^[1-9]\d* a second$", "samples a second").split()[0])
        check(rate >= 20, "the page sent %d samples a second" % rate)

        browser.hold(PORTRAIT, beta=90)
        handset.wait_rows(dict(around(mg(PORTRAIT)), **{"Orient.": "Portrait"}), "portrait again")
        # The screen turned to landscape: the device's frame stays, the handset stays portrait.
        browser.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 900, "height": 500, "deviceScaleFactor": 1, "mobile": True,
            "screenOrientation": {"type": "landscapePrimary", "angle": 90}})
        check(browser.driver.execute_script("return screen.orientation.angle") == 90, "the screen did not turn")
        turned = (0.3, 9.8, 0.5)
        browser.reading("accelerometer", turned)
        handset.wait_rows(dict(around(mg(turned)), **{"Orient.": "Portrait"}), "the screen turned")

        # The tab hidden: the samples stop, the PC says so, the page says so when shown again.
        first = browser.driver.current_window_handle
        browser.driver.switch_to.new_window("tab")
        handset.wait_status("the phone's page is hidden: samples stopped", "the tab hidden")
        check(handset.source.condition() == "hidden", "condition %s" % handset.source.condition())
        browser.driver.close()
        browser.driver.switch_to.window(first)
        browser.wait_text("note", r"samples stopped while this page was hidden", "shown again")
        browser.hold(FACE_UP)
        handset.wait_rows(dict(around(mg(FACE_UP)), **{"Orient.": "FaceUp"}), "face up after the tab came back")
        check(handset.source.condition() == "live", "condition %s" % handset.source.condition())

        # The connection dropped: the page says so, reconnects by itself and drives on.
        asyncio.run_coroutine_threadsafe(drop_sockets(handset.source), handset.source.loop.loop).result(10)
        browser.wait_text("connection", r"lost|reconnecting", "the connection lost", 10)
        browser.wait_text("connection", r"^reconnected \(live\)$", "reconnected")
        browser.hold(PORTRAIT, beta=90)
        handset.wait_rows(dict(around(mg(PORTRAIT)), **{"Orient.": "Portrait"}), "portrait after the reconnection")

        # Stop on the phone: the PC says so, the handset holds; Start goes on.
        browser.driver.find_element("id", "stop").click()
        handset.wait_status("stopped on the phone", "Stop")
        applied = handset.source.feed.applied
        time.sleep(0.3)
        check(handset.source.feed.applied == applied, "samples went on after Stop")
        browser.driver.find_element("id", "start").click()
        browser.hold(FACE_UP)
        handset.wait_rows(dict(around(mg(FACE_UP)), **{"Orient.": "FaceUp"}), "face up after Start again")

        errors = browser.console_errors()
        check(not errors, "the page's console had errors: %s" % errors)
        stats = handset.source.stats()
        check(stats["sign"] == 1 and stats["sign_by"] == "orientation", "the sign: %s" % stats)
    finally:
        if browser is not None:
            browser.stop()
        if handset is not None:
            handset.stop()
        saved = []
        if os.path.exists(save):
            with open(save) as f:
                saved = [tuple(float(v) for v in line.split(",")[1:4]) for line in list(f)[1:]]
        shutil.rmtree(config, ignore_errors=True)
    check_nothing_left(PREFIX)
    # --save keeps the samples as applied, in the phone's m/s^2.
    for force in (PORTRAIT, FACE_UP, (0.3, 9.8, 0.5)):
        # Chromium rounds to 0.1 m/s^2 in doubles: 0.3 comes as 0.30000000000000004.
        check(any(all(abs(a - b) < 1e-9 for a, b in zip(force, row)) for row in saved), "--save has no %s among its %d samples (%s)" % (force, len(saved), sorted(set(saved))))


async def drop_sockets(source):
    for ws in list(source.sockets):
        await ws.close()


# iPhone Safari's permission, asked on the tap: the answer the test gives, and whether the page
# asked within the tap (Safari refuses a call from anywhere else).
PERMISSION = """
window.permissionAsks = [];
for (const kind of [window.DeviceMotionEvent, window.DeviceOrientationEvent]) {
  kind.requestPermission = () => {
    permissionAsks.push(navigator.userActivation.isActive);
    return Promise.resolve(localStorage.getItem('answer') || 'granted');
  };
}
"""
# A browser whose WebSocket to this page never opens.
NO_WEBSOCKET = """
window.WebSocket = class {
  constructor() { this.readyState = 0; setTimeout(() => { this.readyState = 3; if (this.onclose) this.onclose({}); }, 20); }
  send() { throw new Error('not open'); }
  close() {}
};
window.WebSocket.OPEN = 1; window.WebSocket.CONNECTING = 0;
"""


def case_iphone():
    config = tempfile.mkdtemp(prefix="vt-phone-config-")
    handset = browser = None
    try:
        handset = Handset(config)
        spki = live_cert.spki_sha256_base64(handset.source.certificate.cert)
        browser = PhoneBrowser(spki, agent=IPHONE_AGENT, scripts=[PERMISSION])
        d = browser.driver
        start_page(browser, handset)
        check("iPhone" in d.execute_script("return navigator.userAgent"), "no iPhone's user agent")
        # Refused: the page says so and sends nothing.
        d.execute_script("localStorage.setItem('answer', 'denied')")
        browser.reading("accelerometer", tuple(-v for v in PORTRAIT))
        d.find_element("id", "start").click()
        browser.wait_text("problem", r"Motion access was refused \(denied\)", "the permission refused")
        check(d.execute_script("return permissionAsks") == [True], "the permission was not asked on the tap: %s"
              % d.execute_script("return permissionAsks"))
        time.sleep(0.5)
        check(handset.source.feed.applied == 0, "samples went while the permission was refused")
        # Granted; this browser's accelerometer the other way round: face up reads z -9.8. The
        # sign is found from the orientation, and the handset reads face up.
        d.execute_script("localStorage.setItem('answer', 'granted')")
        d.find_element("id", "start").click()
        browser.hold(tuple(-v for v in PORTRAIT), beta=90)
        handset.wait_rows(dict(around(mg(PORTRAIT)), **{"Orient.": "Portrait"}), "portrait, inverted sign")
        browser.wait_text("sign", r"inverted", "the sign found")
        browser.hold(tuple(-v for v in FACE_UP))
        handset.wait_rows(dict(around(mg(FACE_UP)), **{"Orient.": "FaceUp"}), "face up, inverted sign")
        stats = handset.source.stats()
        check(stats["sign"] == -1 and stats["sign_by"] == "orientation", "the sign: %s" % stats)
        browser.stop()
        browser = None

        # A browser that refuses the WebSocket: its samples come as POSTs to the page's origin.
        browser = PhoneBrowser(spki, agent=IPHONE_AGENT, scripts=[PERMISSION, NO_WEBSOCKET])
        d = browser.driver
        d.get(handset.source.addresses()[0])
        browser.wait_text("connection", r"HTTPS requests", "the POST fallback")
        posts = handset.source.posts
        browser.reading("accelerometer", PORTRAIT)
        d.find_element("id", "start").click()
        browser.hold(PORTRAIT, beta=90)
        handset.wait_rows(dict(around(mg(PORTRAIT)), **{"Orient.": "Portrait"}), "portrait by POSTs")
        browser.wait_text("orientation", r"^Portrait$", "what the handset shows, by POSTs")
        check(handset.source.posts - posts >= 10, "only %d POSTs" % (handset.source.posts - posts))
        check(handset.source.stats()["sign"] == 1, "the sign by POSTs: %s" % handset.source.stats())
        # The certificate's authority, to download and trust on an iPhone.
        der = d.execute_async_script(
            "const done = arguments[0]; fetch('/vantrelix-phone-page.crt').then(r => r.arrayBuffer())"
            ".then(b => done(btoa(String.fromCharCode(...new Uint8Array(b)))))")
        check(base64.b64decode(der) == handset.source.certificate.authority_der, "the certificate offered is not the authority's")
        errors = [e for e in browser.console_errors() if "not open" not in e["message"]]
        check(not errors, "the page's console had errors: %s" % errors)
    finally:
        if browser is not None:
            browser.stop()
        if handset is not None:
            handset.stop()
        shutil.rmtree(config, ignore_errors=True)
    check_nothing_left(PREFIX)


def case_watch():
    """./vantrelix watch --phone-page: the address with its token, the certificate's fingerprint
    and the QR code on stderr, the rows alone on stdout, following the phone's page."""
    import signal
    import threading
    config = tempfile.mkdtemp(prefix="vt-phone-config-")
    env = tool_env(PREFIX_NAME, 420, XDG_CONFIG_HOME=config)
    watch = subprocess.Popen([SCRIPT, "watch", "--phone-page", "127.0.0.1:0", "--for", "120"], env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, start_new_session=True)
    got = threading.Condition()
    out, err = [], []

    def read(stream, into):
        for line in stream:
            with got:
                into.append(line.rstrip("\n"))
                got.notify_all()
        with got:
            into.append(None)
            got.notify_all()
    threading.Thread(target=read, args=(watch.stdout, out), daemon=True).start()
    threading.Thread(target=read, args=(watch.stderr, err), daemon=True).start()

    def wait(test, what, timeout=WAIT_S):
        with got:
            if not got.wait_for(test, timeout):
                raise Failure("%s: not within %d s; stderr:\n%s\nstdout: %s" % (
                    what, timeout, "\n".join(l for l in err if l), out[-5:]))
    browser = None
    try:
        address = re.compile(r"^https://127\.0\.0\.1:(\d+)/\?token=[\w-]+$")
        wait(lambda: any(l and address.match(l) for l in err), "the page's address on stderr", START_S)
        url = next(l for l in err if l and address.match(l))
        check(any(l and "SHA-256" in l and url in l for l in err), "no start line with the fingerprint:\n%s" % err)
        check(sum(1 for l in err if l and "\u2580" in l) >= 8, "no QR code on stderr:\n%s" % "\n".join(err))
        cert = os.path.join(config, "vantrelix", "phone-page.pem")
        browser = PhoneBrowser(live_cert.spki_sha256_base64(cert))
        browser.driver.get(url)
        browser.wait_text("connection", r"^connected \(live\)$", "the page's WebSocket")
        browser.reading("accelerometer", PORTRAIT)
        browser.driver.find_element("id", "start").click()
        browser.hold(PORTRAIT, beta=90)
        wait(lambda: any(l and re.match(r"^\d+\.\d{3}  Orient\.  .*Portrait$", l) for l in out), "Portrait in the rows")
        browser.wait_text("orientation", r"^Portrait$", "what the handset shows")
        check(all(l is None or re.match(r"^\d+\.\d{3}  ", l) for l in out), "stdout has more than rows: %s" % [
            l for l in out if l is not None and not re.match(r"^\d+\.\d{3}  ", l)][:3])
        os.killpg(watch.pid, signal.SIGTERM)
        rc = watch.wait(60)
        wait(lambda: err and err[-1] is None, "stderr's end")
        check(rc == 0, "watch ended %s:\n%s" % (rc, "\n".join(l for l in err if l)))
        check(any(l and re.search(r"stopped after [1-9]\d* samples", l) for l in err), "no end line:\n%s" % err)
    finally:
        if browser is not None:
            browser.stop()
        if watch.poll() is None:
            os.killpg(watch.pid, signal.SIGKILL)
            watch.wait()
        shutil.rmtree(config, ignore_errors=True)
    check_nothing_left(PREFIX)


def case_mirror():
    """./vantrelix run --phone-page: the mirror shows the page's address, its QR code until the
    phone's first sample, the rows follow the page, and :live stop ends the feed."""
    from tool_harness import Pane
    from mirror_test import mirrored, type_command, wait_end, wait_ready, wait_status
    config = tempfile.mkdtemp(prefix="vt-phone-config-")
    pane = Pane("phone-page", width=110, height=42)
    browser = None
    try:
        pane.start(["run", "--phone-page", "127.0.0.1:0"], tool_env(PREFIX_NAME, 430, XDG_CONFIG_HOME=config))
        screen = wait_ready(pane, "the phone page: open https://127.0.0.1:")
        url = re.search(r"(https://127\.0\.0\.1:\d+/\?token=[\w-]+)", screen).group(1)
        check(screen.count("\u2580") + screen.count("\u2584") > 40, "no QR code beside the window:\n%s" % screen)
        browser = PhoneBrowser(live_cert.spki_sha256_base64(os.path.join(config, "vantrelix", "phone-page.pem")))
        browser.driver.get(url)
        browser.wait_text("connection", r"^connected \(live\)$", "the page's WebSocket")
        browser.reading("accelerometer", PORTRAIT)
        browser.driver.find_element("id", "start").click()
        browser.hold(PORTRAIT, beta=90)
        check(wait_for(lambda: mirrored(pane.screen())[1].get("Orient.") == "Portrait", WAIT_S),
              "the mirror's rows did not follow the page to portrait:\n%s" % pane.screen())
        wait_status(pane, "samples/s, newest")
        check("\u2580" not in pane.screen(), "the QR code stays after the first sample:\n%s" % pane.screen())
        type_command(pane, "live stop")
        wait_status(pane, "stopped after")
        type_command(pane, "live phone-page")
        wait_status(pane, ":live phone-page [ADDR:]PORT")
        pane.keys("q")
        wait_end(pane)
    finally:
        if browser is not None:
            browser.stop()
        pane.close()
        shutil.rmtree(config, ignore_errors=True)
    check_nothing_left(PREFIX)


def case_panel():
    """./vantrelix panel --phone-page: the panel's page shows the phone page's address as a QR
    code until the phone's first sample; the page's typed `live stop` ends the feed and
    `live phone-page ...` starts one again, its code shown again."""
    from panel_driver import Browser, PanelRun

    def wait_page(browser, script, what, timeout=WAIT_S):
        check(wait_for(lambda: browser.driver.execute_script(script), timeout), "the panel's page: %s" % what)

    def typed(browser, line):
        field = browser.driver.find_element("id", "command")
        field.clear()
        field.send_keys(line + "\n")

    codes = ("const box = document.getElementById('live-codes');"
             "if (box.hidden) return null;"
             "return Array.from(box.querySelectorAll('figure')).map(f => ["
             "f.querySelector('img').naturalWidth, f.querySelector('figcaption').textContent]);")
    config = tempfile.mkdtemp(prefix="vt-phone-config-")
    run = panel = phone = None
    try:
        env = tool_env(PANEL_PREFIX_NAME, 440, XDG_CONFIG_HOME=config)
        run = PanelRun(SCRIPT, ["--port", "0", "--phone-page", "127.0.0.1:0"], env, START_S)
        check(run.wait(lambda: re.search(r"https://127\.0\.0\.1:\d+/\?token=[\w-]+", "\n".join(run.lines)), WAIT_S),
              "the panel did not print the phone page's address:\n%s" % run.output())
        address = re.search(r"(https://127\.0\.0\.1:\d+/\?token=[\w-]+)", run.output()).group(1)
        panel = Browser()
        panel.driver.get(run.url)
        wait_page(panel, "const c = (function () {%s})(); return c && c.length == 1 && c[0][0] > 0 && c[0][1] === %s"
                  % (codes, json.dumps(address)), "no QR code of %s shown" % address)
        phone = PhoneBrowser(live_cert.spki_sha256_base64(os.path.join(config, "vantrelix", "phone-page.pem")))
        phone.driver.get(address)
        phone.wait_text("connection", r"^connected \(live\)$", "the page's WebSocket")
        phone.reading("accelerometer", PORTRAIT)
        phone.driver.find_element("id", "start").click()
        phone.hold(PORTRAIT, beta=90)
        wait_page(panel, "const r = window.panel.state.rows; return r.length == 8 && r[5][1] === 'Portrait'",
                  "the panel's rows did not follow the phone to portrait")
        wait_page(panel, "return document.getElementById('live-codes').hidden",
                  "the QR code stays after the phone's first sample")
        typed(panel, "live stop")
        wait_page(panel, "return !window.panel.state.live", "the typed live stop did not end the feed")
        typed(panel, "live phone-page 127.0.0.1:0")
        wait_page(panel, "const c = (function () {%s})(); return c && c.length == 1 && c[0][0] > 0 && "
                  "c[0][1].startsWith('https://127.0.0.1:')" % codes,
                  "no QR code after the typed live phone-page")
    finally:
        for part in (phone, panel, run):
            if part is not None:
                part.stop()
        shutil.rmtree(config, ignore_errors=True)
    check_nothing_left(os.path.join(BUILD, "wine", PANEL_PREFIX_NAME))


# ------------------------------------------------------------------------------------------------
# The guard


def request(port, path, host=None, origin=None, cookie=None, method="GET", body=None, headers=None):
    """One HTTPS request on loopback (the certificate not checked: the guard is under test, not
    TLS); (status, body)."""
    import http.client
    context = ssl._create_unverified_context()
    c = http.client.HTTPSConnection("127.0.0.1", port, timeout=10, context=context)
    h = {"Host": host or "127.0.0.1:%d" % port}
    if origin:
        h["Origin"] = origin
    if cookie:
        h["Cookie"] = cookie
    h.update(headers or {})
    c.request(method, path, body=body, headers=h)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data, r


def case_guard():
    config = tempfile.mkdtemp(prefix="vt-phone-config-")
    lines = []
    source = phone_page.PhonePageSource(0, lines.append, host="127.0.0.1", config_dir=config)
    source.start()
    runner = source
    try:
        port, token = source.port, source.token
        # The certificate, kept per user: the keys the user's alone, made once.
        folder = config
        os.environ["XDG_CONFIG_HOME"] = os.path.join(config, "xdg")
        check(live_cert.folder() == os.path.join(config, "xdg", "vantrelix"), "XDG_CONFIG_HOME: %s" % live_cert.folder())
        for name in ("phone-page.key", "phone-page-authority.key"):
            mode = stat.S_IMODE(os.stat(os.path.join(folder, name)).st_mode)
            check(mode == 0o600, "%s is %o, not 600" % (name, mode))
        again = live_cert.ensure(["127.0.0.1"], folder)
        check(again.fingerprint == source.certificate.fingerprint, "the certificate was made again")
        shown = "\n".join(source.announce(open(os.devnull, "w")))
        check(shown.count("https://127.0.0.1:%d/?token=%s" % (port, token)) == 2, "no address with the token:\n" + shown)
        check(source.certificate.fingerprint in shown and re.fullmatch(r"([0-9A-F]{2}:){31}[0-9A-F]{2}",
              source.certificate.fingerprint), "no SHA-256 fingerprint:\n" + shown)
        check(len(live_qr.half_blocks(source.addresses()[0])) >= 15 and "\u2584" in shown, "no QR code:\n" + shown)
        everywhere = phone_page.PhonePageSource(8443, lines.append)
        everywhere.serving, everywhere.port = ["127.0.0.1", "::1"], 8443
        check(everywhere.addresses()[1].startswith("https://[::1]:8443/?token="), everywhere.addresses())
        # On every interface the Host may be any of this PC's addresses with the port, and only those.
        everywhere.refresh_hosts(force=True)
        mine = live.this_machines_addresses() or ["127.0.0.1"]
        for host, ok in [("%s:8443" % mine[0], True), ("127.0.0.1:8443", True), ("%s:8444" % mine[0], False),
                         ("127.0.0.2:8443", False), ("127.0.0.3:8443", False), ("8443", False)]:
            check((host in everywhere.host_names) == ok, "Host %s %s" % (host, "refused" if ok else "taken"))

        page = "/?token=" + token
        ok = "vantrelix-phone-%d=%s" % (port, token)
        cases = [
            ("no token", "/", {}, 403),
            ("a wrong token", "/?token=x" + token, {}, 403),
            ("a non-ASCII token", "/?token=%C3%BC", {}, 403),
            ("another host", page, {"host": "127.0.0.2:%d" % port}, 403),
            ("another port", page, {"host": "127.0.0.1:%d" % (port + 1)}, 403),
            ("another site", "/", {"cookie": ok, "origin": "https://127.0.0.1:%d" % (port + 1)}, 403),
            ("plain http's origin", "/", {"cookie": ok, "origin": "http://127.0.0.1:%d" % port}, 403),
            ("the token", page, {}, 303),
            ("the cookie", "/", {"cookie": ok}, 200),
            ("its script", "/phone.js", {"cookie": ok}, 200),
            ("the certificate", "/vantrelix-phone-page.crt", {"cookie": ok}, 200),
            ("a panel's route", "/stats", {"cookie": ok}, 404),
            ("a file beside", "/../phone_page.py", {"cookie": ok}, 404),
            ("a POST with no origin", "/samples", {"cookie": ok, "method": "POST", "body": b"{}"}, 403),
            ("a POST not the page's", "/samples", {"cookie": ok, "method": "POST", "body": b"[1]",
                                                   "origin": "https://127.0.0.1:%d" % port}, 400),
            ("a POST too large", "/samples", {"cookie": ok, "method": "POST", "body": b" " * 20000,
                                              "origin": "https://127.0.0.1:%d" % port}, 413),
        ]
        for what, path, opts, want in cases:
            status, body, response = request(port, path, **opts)
            check(status == want, "%s: %d, not %d (%s)" % (what, status, want, body[:80]))
            if what == "the token":
                check("Secure" in response.getheader("Set-Cookie", "") and "HttpOnly" in response.getheader(
                      "Set-Cookie", ""), "the cookie: %s" % response.getheader("Set-Cookie"))
            if what == "the cookie":
                check("script-src 'self'" in response.getheader("Content-Security-Policy", ""), "no CSP")
        asyncio.run(websockets(port, ok, source))
        check_signs()
        check(lines and not source.feed.send_failures, "the good samples did not go: %s" % source.status())
    finally:
        runner.stop()
        shutil.rmtree(config, ignore_errors=True)


def check_signs():
    """The sign of each page, from the messages a page sends: found from its orientation either
    way, assumed standard with no orientation, and taken from the votes so far when the phone
    never held still (the time it waits shortened here)."""
    cases = [
        # what, orientation (beta, gamma) or None, the first 3 samples' force, the next 10's,
        # the sign, how it was found
        ("face up, standard", (0, 0), (0.3, 0.2, 9.8), None, 1, "orientation"),
        ("face up, inverted", (0, 0), (-0.3, -0.2, -9.8), None, -1, "orientation"),
        ("portrait, inverted", (90, 0), (0, -9.8, 0.2), None, -1, "orientation"),
        ("right edge down, standard", (0, 60), (-8.5, 0, 4.9), None, 1, "orientation"),
        ("no orientation", None, (0.3, 0.2, -9.8), None, 1, "assumed"),
        ("never still, leaning inverted", (0, 0), (-0.3, -0.2, -9.8), (9.8, 0, 0), -1, "moving"),
        ("never still, no lean", (0, 0), (9.8, 0, 0), (0, 9.8, 0), 1, "moving"),
    ]
    for what, orientation, first, then, sign, how in cases:
        lines = []
        source = phone_page.PhonePageSource(0, lines.append, host="127.0.0.1")
        source.feed.open_save()
        client = {"ws": None, "page": None}
        check(source.take_message({"page": "abcdef0123456789", "origin": 0}, client) is None, what)
        if orientation is not None:
            source.take_message({"t": 1, "o": list(orientation)}, client)
        for i in range(3):
            source.take_message({"t": 10 + i, "a": list(first)}, client)
        page = client["page"]
        if how != "orientation":
            check(page.sign is None and not source.feed.pending, "%s: applied before the sign was known" % what)
            page.first_at -= phone_page.UNDECIDED_S
        for i in range(10):
            source.take_message({"t": 20 + i, "a": list(then or first)}, client)
        check((page.sign, page.sign_by) == (sign, how), "%s: sign %s by %s, not %s by %s" % (
            what, page.sign, page.sign_by, sign, how))
        source.feed.flush()
        values = [float(v) for v in lines[0].split()[1:]]
        applied = tuple(values[1:4])
        want = tuple(-v * sign * 1000 / G for v in first)
        check(all(abs(a - b) < 1e-6 for a, b in zip(applied, want)), "%s: applied %s, not %s" % (what, applied, want))
        check(len(values) == 4 * 13, "%s: %d samples applied of 13" % (what, len(values) // 4))


async def websockets(port, cookie, source):
    import aiohttp
    context = ssl._create_unverified_context()
    url = "https://127.0.0.1:%d/ws" % port
    mine = "https://127.0.0.1:%d" % port
    async with aiohttp.ClientSession() as http:
        for what, headers in (("another site", {"Origin": "https://127.0.0.1:%d" % (port + 1), "Cookie": cookie}),
                              ("no origin", {"Cookie": cookie}),
                              ("no cookie", {"Origin": mine})):
            try:
                ws = await http.ws_connect(url, ssl=context, headers=headers)
                await ws.close()
                raise Failure("a WebSocket from %s was taken" % what)
            except aiohttp.WSServerHandshakeError as e:
                check(e.status == 403, "a WebSocket from %s: %d" % (what, e.status))
        good = {"Origin": mine, "Cookie": cookie}
        ws = await http.ws_connect(url, ssl=context, headers=good)
        await ws.send_str(json.dumps({"page": "abcdef0123456789", "origin": 0}))
        await ws.send_str(json.dumps({"t": 1, "o": [0, 0]}))
        # A flood: far past the rate, each message a good sample. The excess is dropped and
        # counted; what is taken stays within the rate.
        before = time.monotonic()
        n = 20000
        for i in range(n):
            await ws.send_str('{"t":%d,"a":[0.1,0.2,9.8]}' % (i + 2))
        await ws.send_str(json.dumps({"t": n + 5, "a": "x" * 600}))     # too large: the socket ends
        msg = await ws.receive(timeout=20)
        while msg.type not in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR):
            msg = await ws.receive(timeout=20)
        deadline = time.monotonic() + 20
        while source.sockets and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        took = time.monotonic() - before
        taken = source.messages - 2     # the hello and the orientation
        check(source.flooded > 0, "a flood of %d messages was not dropped: %s" % (n, source.status()))
        check(taken <= phone_page.BURST + phone_page.RATE * (took + 1), "%d of the flood taken in %.1f s (%s)" % (taken, took, source.stats()))
        check("over the rate dropped" in source.status(), "the status does not count the flood: %s" % source.status())
        # Bad shapes: refused, counted, the socket kept.
        ws = await http.ws_connect(url, ssl=context, headers=good)
        for bad in ('{"t": 1, "a": [1, 2]}', '[1]', 'nope', '{"t": 1, "o": "x"}', '{"a": [1,2,3]}'):
            await ws.send_str(bad)
        await ws.send_str(json.dumps({"page": "abcdef0123456789"}))
        refused = sum(source.refused.values())
        await ws.send_str('{"t": 1, "a": [1, 2]}')
        await ws.send_str('{"t": 999999, "a": [0.1, 0.2, 9.8]}')
        deadline = time.monotonic() + 10
        while sum(source.refused.values()) <= refused and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        check(sum(source.refused.values()) > refused and not ws.closed, "a bad message: %s" % source.status())
        # Too many pages at once.
        held = [ws]
        for _ in range(phone_page.MAX_SOCKETS - 1):
            held.append(await http.ws_connect(url, ssl=context, headers=good))
        try:
            extra = await http.ws_connect(url, ssl=context, headers=good)
            await extra.close()
            raise Failure("a WebSocket past %d was taken" % phone_page.MAX_SOCKETS)
        except aiohttp.WSServerHandshakeError as e:
            check(e.status == 503, "a WebSocket past the cap: %d" % e.status)
        for w in held:
            await w.close()
    # Connections that never show the token: capped, the phone's page still served.
    idle = []
    for _ in range(phone_page.MAX_CONNECTIONS + 8):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        idle.append(s)
    time.sleep(0.5)
    status, _, _ = request(port, "/", cookie=cookie)
    check(status == 200, "the page with %d idle connections: %d" % (len(idle), status))
    check(len(source.connections) <= phone_page.MAX_CONNECTIONS, "%d connections kept" % len(source.connections))
    for s in idle:
        s.close()


if __name__ == "__main__":
    main({"android": case_android, "iphone": case_iphone, "watch": case_watch, "mirror": case_mirror, "panel": case_panel,
          "guard": case_guard})
