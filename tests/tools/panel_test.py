"""./vantrelix panel in a real browser (Debian's chromium, headless, through selenium), as a
person uses it: the page loads with no console error and nothing from beyond the panel; the
window's picture arrives and changes under the demo, and none comes while the window stands
still; a click on Landscape makes the real window (read by a probe of the test's own, not by the
page) show Landscape; from face up, dragging the model a quarter turn about the page's vertical
axis brings TiltX to about 1000; a dropped recording plays and the window's rows show its
samples, the page its true total time (the service's) and a clock that moves between the
service's reports, never past that total, looped and at twice its pace too; a fake Sensor
Logger's samples reach the window through the panel's own loop; a refused command's message
shows on the page; a fault's box at the close shows on the page and its OK ends
the run, leaving nothing running. Ctrl-C ends it the same way, and a second panel in the prefix
is refused. And the guard: without the token, from another site or by another host name, 403.
A page that stops reading holds up neither another page nor the Quit.

usage: panel_test.py [browser|ctrl-c|stalled]...
       panel_test.py --screenshot OUT.png     the docs' picture of the panel
"""

import http.client
import os
import re
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_harness import (BUILD, SCRIPT, Failure, check, check_closed_as_user, check_nothing_left,  # noqa: E402
                          log_position, main, tool_env)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from panel_driver import Browser, PageSocket, PanelRun, Probe, stop_all  # noqa: E402
from fake_phones import FakeSensorLogger, Recording  # noqa: E402

PREFIX_NAME = "tools-panel"
PREFIX = os.path.join(BUILD, "wine", PREFIX_NAME)
LOG = os.path.join(BUILD, "logs", PREFIX_NAME, "session.log")
BIN = os.path.join(BUILD, "bin")
XVFB_BASE = 380
START_S = 90
STEP_S = 15

# A recording in the plain CSV format: 1.5 s of one force, then 1.5 s of another, 50 samples a
# second. The handset reads the gravity, the force negated.
FIRST, SECOND = (-321, 654, 700), (-123, -456, 789)
# The same three seconds as blanks between the columns, `ax`... and the time in ms, which only
# the options say (time units ms, units mg); one force, another than the first's.
THIRD = (456, -234, 810)


def recording_text():
    lines = ["t (s),x (mg),y (mg),z (mg)"]
    for i in range(150):
        x, y, z = FIRST if i < 75 else SECOND
        lines.append("%.2f,%d,%d,%d" % (i * 0.02, x, y, z))
    return "\n".join(lines) + "\n"


def blank_separated_text():
    return "time ax ay az\n" + "".join("%d %d %d %d\n" % ((i * 20,) + THIRD) for i in range(150))


PLAYED = re.compile(r"playing trace (\S+): (\d+):(\d+\.\d) of (\?|(\d+):(\d+\.\d))")


def drop(browser, name, text):
    """The file dropped on the page's zone, as from the desktop; the play's and the service's
    texts from here on are kept in window.playTexts and window.serviceTexts (the page changes
    them more often than a test could look)."""
    js(browser, "const s = document.getElementById('play-status');"
                "const v = document.getElementById('service');"
                "if (!window.playTexts) {"
                "  new MutationObserver(() => playTexts.push(s.textContent)).observe(s, "
                "    {childList: true, characterData: true, subtree: true});"
                "  new MutationObserver(() => serviceTexts.push(v.textContent)).observe(v, "
                "    {childList: true, characterData: true, subtree: true});"
                "}"
                "window.playTexts = []; window.serviceTexts = [];"
                "const f = new File([arguments[1]], arguments[0], {type: 'text/csv'});"
                "const t = new DataTransfer(); t.items.add(f);"
                "document.getElementById('drop').dispatchEvent(new DragEvent('drop', {dataTransfer: t, bubbles: true, cancelable: true}));",
       name, text)


def played_times(browser, name):
    """(elapsed, total) in seconds of each clock the page showed for the trace name; total None
    for one not known."""
    times = []
    for text in js(browser, "return window.playTexts"):
        m = PLAYED.search(text)
        if m and m.group(1) == name:
            times.append((int(m.group(2)) * 60 + float(m.group(3)),
                          None if m.group(4) == "?" else int(m.group(5)) * 60 + float(m.group(6))))
    return times


def tilts(rows):
    try:
        return tuple(int(rows[name]) for name in ("TiltX", "TiltY", "TiltZ"))
    except (KeyError, ValueError):
        return None


def js(browser, script, *args):
    return browser.driver.execute_script(script, *args)


def pictures_made(browser):
    """How many pictures the panel has made, as its /stats says to the page."""
    return browser.driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch('/stats').then(r => r.json()).then(s => done(s.pictures), () => done(null));")


def wait_page(browser, script, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = js(browser, script)
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("the page: %s (after %g s)" % (what, timeout))
        time.sleep(0.05)


def wait_window(probe, condition, timeout, what):
    if not probe.wait(lambda: condition(probe.rows()), timeout):
        raise Failure("the window (read by the probe): %s; it shows %s" % (what, probe.rows()))


def click(browser, selector):
    browser.driver.find_element("css selector", selector).click()


def request(run, method, path, headers=None, body=None):
    """A plain request to the panel; its status."""
    conn = http.client.HTTPConnection("127.0.0.1", run.port(), timeout=10)
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for name, value in (headers or {}).items():
            conn.putheader(name, value)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        response = conn.getresponse()
        response.read()
        return response.status, response.getheader("Set-Cookie") or ""
    finally:
        conn.close()


def check_guard(run):
    """What another site or a stray request meets: 403, unless the token, the Host and the
    Origin are the panel's own."""
    host = "127.0.0.1:%d" % run.port()
    token = run.token()
    cookie = "vantrelix-panel-%d=%s" % (run.port(), token)
    ws = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
          "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
    cases = [
        ("GET", "/", {"Host": host}, None, 403, "no token"),
        ("GET", "/?token=" + token[:-2] + "xx", {"Host": host}, None, 403, "a wrong token"),
        ("GET", "/panel.js", {"Host": host}, None, 403, "a page file without the token"),
        ("GET", "/?token=" + token, {"Host": "attacker.example:%d" % run.port()}, None, 403,
         "another host name (DNS rebinding)"),
        ("GET", "/?token=" + token, {"Host": "127.0.0.1:1"}, None, 403, "another port in Host"),
        ("GET", "/?token=" + token, {"Host": host}, None, 303, "the printed address"),
        ("GET", "/panel.js", {"Host": host, "Cookie": cookie}, None, 200, "the cookie"),
        ("GET", "/ws", dict(ws, Host=host, Cookie=cookie, Origin="http://203.0.113.9:8040"), None, 403,
         "the WebSocket from another site"),
        ("GET", "/ws", dict(ws, Host=host, Origin="http://" + host), None, 403, "the WebSocket without the token"),
        ("GET", "/ws", dict(ws, Host=host, Cookie=cookie), None, 403, "the WebSocket with no Origin"),
        ("GET", "/ws", dict(ws, Host=host, Cookie=cookie, Origin="http://" + host), None, 101, "the WebSocket"),
        ("POST", "/upload", {"Host": host, "Cookie": cookie, "Origin": "http://203.0.113.9:8040",
                             "X-File-Name": "x.csv"}, b"t x y z\n0 0 0 1\n", 403, "an upload from another site"),
        ("POST", "/upload", {"Host": host, "Cookie": cookie, "X-File-Name": "x.csv"}, b"t x y z\n0 0 0 1\n", 403,
         "an upload with no Origin"),
        ("POST", "/upload", {"Host": host, "Cookie": cookie, "Origin": "http://" + host,
                             "Content-Length": str(64 * 1024 * 1024 + 1)}, None, 413, "an upload over 64 MiB"),
    ]
    for method, path, headers, body, want, what in cases:
        status, set_cookie = request(run, method, path, headers, body)
        check(status == want, "%s: %s %s answered %d, not %d" % (what, method, path, status, want))
        if want == 303:
            check(cookie in set_cookie and "HttpOnly" in set_cookie and "SameSite=Strict" in set_cookie,
                  "the printed address set no strict cookie: %r" % set_cookie)


def case_browser():
    env = tool_env(PREFIX_NAME, XVFB_BASE)
    run = probe = browser = None
    try:
        # A phone's live feed listened for on the panel's own loop (Sensor Logger's HTTP Push).
        run = PanelRun(SCRIPT, ["--port", "0", "--listen", "127.0.0.1:0"], env, START_S)
        check(run.url and run.url.startswith("http://127.0.0.1:"), "the panel printed no loopback address:\n%s" % run.output())
        probe = Probe(BIN, PREFIX, run.display)
        wait_window(probe, lambda r: tilts(r) is not None, START_S, "no live rows")
        check_guard(run)

        browser = Browser()
        d = browser.driver
        d.get(run.url)
        wait_page(browser, "return window.panel && window.panel.state && window.panel.state.rows.length", STEP_S,
                  "no state from the panel")
        # The picture: the real window's size, shown at twice it, and it changes under the demo.
        wait_page(browser, "const i = document.getElementById('window'); return i.naturalWidth == 240 && "
                  "i.naturalHeight == 320 && i.getBoundingClientRect().width == 480", STEP_S,
                  "no picture of the window at 480x640")
        # With a live source the demo starts paused, as with a recording; the button resumes it.
        click(browser, "#demo")
        wait_page(browser, "return window.panel.state.service.demo === true", STEP_S, "the demo did not resume")
        grab = ("const i = document.getElementById('window'), c = document.createElement('canvas');"
                "c.width = 240; c.height = 320; c.getContext('2d').drawImage(i, 0, 0); return c.toDataURL();")
        first = js(browser, grab)
        deadline = time.monotonic() + STEP_S
        while js(browser, grab) == first:
            check(time.monotonic() < deadline, "the window's picture did not change under the demo")
            time.sleep(0.1)

        # A pose by its button: the real window shows it. The demo is paused first, and the
        # handset put upright, so that Landscape is a change.
        click(browser, "#demo")
        wait_page(browser, "return window.panel.state.service.demo === false", STEP_S, "the demo did not pause")
        click(browser, "#record")
        wait_page(browser, "return window.panel.state.recording", STEP_S, "Record did not start a recording")
        click(browser, "[data-pose=portrait]")
        wait_window(probe, lambda r: tilts(r) == (0, -1000, 0), STEP_S, "not upright after Portrait")
        click(browser, "[data-pose=landscape]")
        wait_window(probe, lambda r: r.get("Orient.") == "Landscape" and tilts(r) == (-1000, 0, 0), STEP_S,
                    "Landscape not shown after its button")
        # The panel's own reading of the window too, which the recording's log is made of: on a
        # loaded machine its probe may see the pose later than the test's own.
        wait_page(browser, "const r = window.panel.state.rows; return r.length == 8 && r[5][1] === 'Landscape' "
                  "&& r[2][1] === '-1000' && r[3][1] === '0' && r[4][1] === '0'", STEP_S, "Landscape not on the page")

        # Face up, then a quarter turn of the model by the mouse about the page's vertical axis.
        click(browser, "[data-pose=face-up]")
        wait_window(probe, lambda r: tilts(r) == (0, 0, -1000), STEP_S, "not face up after Face up")
        # The recording of the three poses, offered for download as a scenario and a CSV.
        click(browser, "#record")
        links = wait_page(browser, "const a = [...document.querySelectorAll('#downloads a')];"
                          "return a.length == 2 && a.map(x => [x.getAttribute('href'), x.textContent]);",
                          STEP_S, "the recording's scenario and CSV are not offered")
        got = {}
        for href, name in links:
            got[name.rsplit(".", 1)[1]] = browser.driver.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                "fetch(arguments[0]).then(r => r.text()).then(done);", href)
        poses = [line for line in got.get("scenario", "").splitlines() if line.startswith("pose ")]
        check(poses == ["pose portrait", "pose landscape", "pose face-up"],
              "the recorded scenario's poses are %s:\n%s" % (poses, got.get("scenario")))
        csv_lines = got.get("csv", "").splitlines()
        check(csv_lines and csv_lines[0] == "time,AngleX,AngleY,TiltX,TiltY,TiltZ,Orient.,Gesture,Touch"
              and any(",-1000,0,0,Landscape," in line for line in csv_lines),
              "the recording's CSV has no Landscape row:\n%s" % "\n".join(csv_lines[:5]))
        wait_page(browser, "const g = window.panel.model && !window.panel.model.target && "
                  "window.panel.modelGravity(); return g && g[2] < -990", STEP_S, "the model did not follow to face up")
        from selenium.webdriver.common.action_chains import ActionChains
        model = d.find_element("css selector", "#model canvas")
        chain = ActionChains(d).move_to_element(model).click_and_hold()
        for _ in range(18):
            chain.move_by_offset(10, 0)
        chain.release().perform()
        wait_window(probe, lambda r: tilts(r) is not None and abs(tilts(r)[0]) >= 980 and abs(tilts(r)[2]) <= 60,
                    STEP_S, "TiltX not about 1000 after a quarter turn of the model")

        # None while the window stands still: once its rows have stood for 2 s (the event rows
        # clear 1.5 s after their event), no picture comes for 1.5 s.
        still = {"rows": None, "since": time.monotonic()}

        def stood(rows):
            if rows != still["rows"]:
                still["rows"], still["since"] = rows, time.monotonic()
            return time.monotonic() - still["since"] >= 2.0
        probe.wait(lambda: stood(probe.rows()), STEP_S)
        # The picture of the last change may still be on its way to the page, which a loaded
        # machine delays by seconds: the span begins once the page shows the last picture made.
        deadline = time.monotonic() + STEP_S
        while js(browser, "return window.panel.seq") != pictures_made(browser):
            check(time.monotonic() < deadline, "the page never showed the panel's last picture")
            time.sleep(0.05)
        before = js(browser, "return window.panel.pictures"), pictures_made(browser)
        time.sleep(1.5)     # a span in which nothing may come; nothing is waited for
        check((js(browser, "return window.panel.pictures"), pictures_made(browser)) == before,
              "pictures came while the window stood still")

        # A dropped recording plays: the service says it plays, the rows show its samples, the
        # page its elapsed and total time (the service's, which it reports as the trace starts).
        # The window first: each half of the recording stands for 1.5 s, which a look at the page
        # in between could miss on a loaded machine; the page's texts are kept meanwhile.
        drop(browser, "walk.csv", recording_text())
        wait_window(probe, lambda r: tilts(r) == tuple(-c for c in FIRST), STEP_S, "the recording's first samples not shown")
        wait_window(probe, lambda r: tilts(r) == tuple(-c for c in SECOND), STEP_S, "the recording's later samples not shown")
        wait_page(browser, "return serviceTexts.some(t => t.includes('trace: playing'))",
                  STEP_S, "the service did not say trace=playing")
        wait_page(browser, "return playTexts.some(t => / of 0:03\\.0/.test(t))",
                  STEP_S, "the recording's total time (2.98 s) is not shown")
        wait_page(browser, "return window.panel.state.service.trace === 'none' && !window.panel.state.playing",
                  STEP_S, "the recording's end not shown")

        # One that only the service's reading tells the length of, looped at twice its pace by
        # the page's options: its total is still its own three seconds, and the page's clock
        # moves on between the service's reports (one a second), never past that total, not even
        # in the half second from the loop's turn to the next report; Stop ends it.
        from selenium.webdriver.support.ui import Select
        speed = d.find_element("css selector", "#opt-speed")
        speed.clear()
        speed.send_keys("2")
        Select(d.find_element("css selector", "#opt-units")).select_by_visible_text("mg")
        Select(d.find_element("css selector", "#opt-time-units")).select_by_visible_text("ms")
        click(browser, "#opt-loop")
        drop(browser, "walk-blanks.csv", blank_separated_text())
        wait_window(probe, lambda r: tilts(r) == tuple(-c for c in THIRD), STEP_S, "the second recording's samples not shown")
        deadline = time.monotonic() + STEP_S
        while True:
            elapsed = [e for e, _t in played_times(browser, "walk-blanks.csv")]
            # The turn of the loop, not the clock set back a little by a report that came late.
            if any(later < earlier - 1 for earlier, later in zip(elapsed, elapsed[1:])):
                break
            check(time.monotonic() < deadline, "the page's clock did not come back to the start with the "
                  "loop: %s" % js(browser, "return window.playTexts"))
            time.sleep(0.05)
        click(browser, "#stop-play")
        wait_page(browser, "return window.panel.state.service.trace === 'none' && !window.panel.state.playing",
                  STEP_S, "Stop did not end the second recording")
        texts = js(browser, "return window.playTexts")
        times = played_times(browser, "walk-blanks.csv")
        check(times and all(total == 3.0 for _e, total in times),
              "the second recording's total time (2.98 s) is not what the page showed: %s" % texts)
        check(all(elapsed <= total for elapsed, total in times), "the page's clock ran past the total: %s" % texts)
        check(len(set(elapsed for elapsed, _t in times)) >= 5,
              "the page's clock did not move between the service's reports: %s" % texts)
        check(all(t.endswith("(looping)") for t in texts if t.startswith("playing")),
              "the loop is not shown: %s" % texts)

        # The phone: Sensor Logger's messages to the address the panel printed; the window shows
        # its last sample, and the page the feed's state.
        run.wait(lambda: re.search(r"point the app at (http://\S+/data)", run.output()), STEP_S)
        m = re.search(r"point the app at (http://\S+/data)", run.output())
        check(m, "the panel did not say where Sensor Logger is listened for:\n%s" % run.output())
        phone = FakeSensorLogger(m.group(1), Recording([("reverse-landscape", 1.0)], rate=50))
        try:
            for _ in range(5):
                status, text = phone.send(phone.message())
                check(status == 200, "the live listener answered %d: %s" % (status, text))
        finally:
            phone.close()
        last = phone.recording.mg[-1]
        wait_window(probe, lambda r: tilts(r) == last, STEP_S, "the phone's last sample %s not shown" % (last,))
        wait_page(browser, "return (window.panel.state.live || '').includes('Sensor Logger')", STEP_S,
                  "the live feed's state is not on the page")

        # A command the service refuses: its message on the page, as an error.
        d.find_element("css selector", "#command").send_keys("tlit 1 2 3\n")
        wait_page(browser, "return [...document.querySelectorAll('#messages li.error')].some(li => "
                  "li.textContent.includes(\"unknown command 'tlit 1 2 3'\"))", STEP_S,
                  "the service's refusal is not on the page")

        # A fault's box: typed as a command, it shows when the viewer closes (Quit); OK answers it.
        d.find_element("css selector", "#command").send_keys("fault close-mode-4\n")
        wait_page(browser, "return window.panel.state.status.startsWith('fault close-mode-4')", STEP_S,
                  "the typed fault was not taken")
        probe.stop()
        click(browser, "#quit")
        wait_page(browser, "return !document.getElementById('box').hidden && "
                  "document.getElementById('box-caption').textContent === 'G-Sensor exception!' && "
                  "document.getElementById('box-text').textContent.includes('NavClose: unable to close mode touch!')",
                  STEP_S, "the closing's box is not on the page")
        check(run.process.poll() is None, "the panel ended before the box was answered")
        errors = browser.console_errors()
        check(not errors, "the page's console has errors: %s" % errors)
        foreign = js(browser, "return performance.getEntriesByType('resource').map(e => e.name)"
                              ".filter(n => !n.startsWith(location.origin) && !n.startsWith('blob:'))")
        check(not foreign, "the page loaded from beyond the panel: %s" % foreign)
        click(browser, "#box-ok")
        rc = run.end(30)
        check(rc == 0, "the panel ended with %s after the box's OK:\n%s" % (rc, run.output()))
        wait_page(browser, "return window.panel.closed", STEP_S, "the page did not see the panel stop")
        check("stopped" in run.output(), "the panel did not say it stopped:\n%s" % run.output())
        check_nothing_left(PREFIX)
    finally:
        stop_all(browser, probe, run)


def case_ctrl_c():
    # Ctrl-C (SIGINT) ends the panel as Quit does: the viewer closed by its close box, letting go
    # of the wheel, and nothing left running.
    position = log_position(LOG)
    run = probe = None
    try:
        run = PanelRun(SCRIPT, ["--port", "0"], tool_env(PREFIX_NAME, XVFB_BASE), START_S)
        probe = Probe(BIN, PREFIX, run.display)
        wait_window(probe, lambda r: tilts(r) is not None, START_S, "no live rows")
        # One panel per prefix: a second one says so and ends, the first going on.
        second = subprocess.run([SCRIPT, "panel", "--port", "0"], env=tool_env(PREFIX_NAME, XVFB_BASE),
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        check(second.returncode == 1 and "another run holds the wine prefix" in second.stderr,
              "a second panel in the prefix ended with %d: %s%s" % (second.returncode, second.stdout, second.stderr))
        check(run.process.poll() is None and probe.wait(lambda: probe.seen > time.monotonic() - 1, 5),
              "the first panel did not go on beside the second")
        probe.stop()
        run.process.send_signal(signal.SIGINT)
        rc = run.end(30)
        check(rc == 0, "the panel ended with %s after Ctrl-C:\n%s" % (rc, run.output()))
        check_closed_as_user(LOG, position)
        check_nothing_left(PREFIX)
    finally:
        stop_all(probe, run)


def send_buffer_limit():
    """The most the system buffers for a connection that is not read (its tcp_wmem's largest)."""
    with open("/proc/sys/net/ipv4/tcp_wmem") as f:
        return int(f.read().split()[2])


def case_stalled():
    """A page that stops reading (a stalled tunnel, a laptop asleep) while the demo moves the
    window: another page's pictures and state go on well past the point where the system can hold
    no more of what the stalled page is sent, and Quit from the other page ends the panel while
    it stands."""
    run = good = still = None
    try:
        run = PanelRun(SCRIPT, ["--port", "0"], tool_env(PREFIX_NAME, XVFB_BASE), START_S)
        good = PageSocket(run.port(), run.token())
        check(good.wait(lambda: good.pictures > 0, START_S), "no picture came to the page:\n%s" % run.output())
        still = PageSocket(run.port(), run.token(), stalled=True)
        # The panel lets go of it once it has taken nothing for a while. Or, what the good page is
        # sent, the stalled one was sent too: once that is more than the system buffers, the
        # panel has had to hold or drop the stalled page's.
        full = good.received + send_buffer_limit() + (2 << 20)
        check(good.wait(lambda: good.received > full or good.ended or "let go of it" in run.output(), 240),
              "the good page got %d bytes, then nothing, while another page stood still" % good.received)
        pictures, states = good.pictures, good.states
        check(good.wait(lambda: good.pictures > pictures + 20 and good.states > states, STEP_S),
              "the good page's pictures or state stopped while another page stood still")
        good.send('{"do": "quit"}')
        rc = run.end(30)
        check(rc == 0, "the panel ended with %s after Quit while a page stood still:\n%s" % (rc, run.output()))
        check_nothing_left(PREFIX)
    finally:
        stop_all(good, still, run)


def screenshot(out):
    """The panel after 12 s of the demo, then held tipped toward the viewer, the wheel just
    turned."""
    env = tool_env(PREFIX_NAME, XVFB_BASE)
    run = PanelRun(SCRIPT, ["--port", "0"], env, START_S)
    browser = probe = None
    try:
        browser = Browser(1600, 1000)
        browser.driver.get(run.url)
        wait_page(browser, "return window.panel.pictures > 0", STEP_S, "no picture")
        probe = Probe(BIN, PREFIX, run.display)
        time.sleep(12)      # the charts fill with the demo's motion
        click(browser, "#demo")
        js(browser, "send({do: 'command', line: 'gravity 350 -620 -700'})")
        wait_window(probe, lambda r: tilts(r) == (350, -620, -700), STEP_S, "the pose for the picture")
        click(browser, "[data-gesture=cw]")
        wait_window(probe, lambda r: r.get("Gesture") == "Clockwise", STEP_S, "the wheel's turn")
        wait_page(browser, "return window.panel.state.rows[6][1] === 'Clockwise' && !window.panel.model.target",
                  STEP_S, "the page's rows and model")
        time.sleep(0.5)     # the next picture and the model's next drawing
        browser.driver.save_screenshot(out)
        print("wrote %s" % out)
        probe.stop()
        click(browser, "#quit")
        run.end(30)
    finally:
        stop_all(probe, browser, run)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--screenshot":
        screenshot(os.path.abspath(sys.argv[2]))
        sys.exit(0)
    main({"browser": case_browser, "ctrl-c": case_ctrl_c, "stalled": case_stalled})
