"""./vantrelix run driven through tmux as a person would: the mirror shows the viewer's window
with live rows, keys move the simulated handset and show in the rows, and q or Ctrl-C end the
run leaving nothing behind; the status says what the service says; what drives the handset is
recorded and plays back to the same rows; a trace plays in the run; at 80x24 all of it fits, or
says what it leaves out, and :help lists the handset's commands.

usage: mirror_test.py [keys|ctrl-c|box|twice|display|service|record|trace|small]...
"""

import csv
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

# The tools run from the source tree, which keeps no compiled copies.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_harness import (BUILD, ROOT, SCRIPT, Pane, check, check_closed_as_user,  # noqa: E402
                          check_nothing_left, log_position, log_since, main, prefix_program,
                          session_log, tool_env, wait_for)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from vantrelix.session import Xvfb  # noqa: E402

PREFIX_NAME = "tools-mirror"
PREFIX = os.path.join(BUILD, "wine", PREFIX_NAME)
WATCH_PREFIX_NAME = "tools-mirror-watch"  # a replay's watch: the null driver, no display
LOG = session_log(PREFIX_NAME)
XVFB_BASE = 160          # this test's own display numbers
USER_DISPLAY_BASE = 210  # the "user's" display of the display case

LABELS = ["AngleX", "AngleY", "TiltX", "TiltY", "TiltZ", "Orient.", "Gesture", "Touch"]
NUMERIC = LABELS[:5]
START_S = 60             # a prefix's first wine start, the service and the viewer
CLOSE_S = 30

ROW = re.compile(r"^\s*[│|] (\S+)\s+(.*?)\s*[│|]\s*$")


def mirrored(screen):
    """The mirrored window on the pane: its caption and its rows, label -> text."""
    caption = re.search(r"┌─ (.*?) ─", screen)
    rows = {}
    order = []
    for line in screen.splitlines():
        m = ROW.match(line)
        if m and m.group(1) in LABELS:
            rows[m.group(1)] = m.group(2)
            order.append(m.group(1))
    return (caption.group(1) if caption else None), rows, order


def header_display(screen):
    m = re.search(r"on (?:virtual )?display (:\d+)", screen)
    return m.group(1) if m else None


def wait_ready(pane, said="ready"):
    """The mirror has the connected viewer's window: caption, eight rows, numbers, and says so."""
    def ready():
        screen = pane.screen()
        caption, rows, order = mirrored(screen)
        if caption == "Vantrelix" and order == LABELS and said in screen and all(
                re.fullmatch(r"-?\d+", rows[n]) for n in NUMERIC):
            return screen
        return None
    screen = wait_for(lambda: ready() or pane.status() is not None, START_S)
    check(screen and screen is not True, "the mirror did not show the viewer's window with its eight rows; the pane "
          "shows:\n%s" % pane.screen())
    return screen


def events(screen):
    """The mirror's list of the last events, oldest first: (seconds, label, text)."""
    return [(float(m.group(1)), m.group(2), m.group(3)) for m in re.finditer(
        r"^\s*(?:events)?\s+(\d+\.\d) s  (\S+)\s+(\S+)", screen, re.M)]


def event_after(pane, keys, label, text, timeout=10):
    """Presses the keys and waits for the event they make: shown in its row, or in the mirror's
    list of the last events. A row shows its event for 1.5 s only, which a look at a loaded pane
    can miss; the list keeps it."""
    before = events(pane.screen())
    latest = max([t for t, _l, _x in before] or [-1.0])
    pane.keys(*keys)

    def shown():
        screen = pane.screen()
        return mirrored(screen)[1].get(label) == text or any(
            t > latest and (l, x) == (label, text) for t, l, x in events(screen))
    check(wait_for(shown, timeout), "the mirror never showed %s %s after %s; it shows:\n%s" % (
        label, text, " ".join(keys), pane.screen()))


def beyond_one_g(screen):
    """TiltX reads beyond 1 g, now or in the mirror's chart of its last ten seconds."""
    now = mirrored(screen)[1].get("TiltX", "")
    chart = re.search(r"^\s*TiltX\s+\S+\s+(-?\d+)\.\.(-?\d+)\s*$", screen, re.M)
    readings = [int(v) for v in ([now] if re.fullmatch(r"-?\d+", now) else []) + list(chart.groups() if chart else [])]
    return any(abs(v) > 1000 for v in readings)


def wait_row(pane, label, expected, timeout=10):
    seen = []

    def shows():
        text = mirrored(pane.screen())[1].get(label)
        seen.append(text)
        return text == expected
    check(wait_for(shows, timeout), "row %s never showed %r; it showed %s" % (
        label, expected, sorted(set(str(s) for s in seen))))


def wait_status(pane, fragment, timeout=10):
    check(wait_for(lambda: fragment in pane.screen(), timeout),
          "the mirror never said %r; the pane shows:\n%s" % (fragment, pane.screen()))


def wait_end(pane):
    check(wait_for(lambda: pane.status() is not None, CLOSE_S),
          "./vantrelix run did not end; the pane shows:\n%s" % pane.screen())
    check(pane.status() == 0, "./vantrelix run ended with %s; the pane shows:\n%s" % (pane.status(), pane.screen()))


def run_mirror(name, keys_then_quit):
    position = log_position(LOG)
    pane = Pane(name)
    try:
        pane.start(["run"], tool_env(PREFIX_NAME, XVFB_BASE))
        screen = wait_ready(pane)
        display = header_display(screen)
        check(display is not None, "the mirror does not name its virtual display:\n%s" % screen)
        keys_then_quit(pane)
        wait_end(pane)
        check_closed_as_user(LOG, position)
        check_nothing_left(PREFIX)
    finally:
        pane.close()


def live_and_keys(pane):
    # The demo motion keeps the readings moving, and the mirror follows the window.
    first = mirrored(pane.screen())[1]
    check(wait_for(lambda: any(mirrored(pane.screen())[1].get(n) != first[n] for n in NUMERIC), 10),
          "the numbers did not change while the demo ran: %s" % first)

    # Landscape first, so that portrait is sure to be a change the viewer reports.
    pane.keys("1")
    wait_status(pane, "pose landscape")
    for key, label, text in [("3", "Orient.", "Portrait"),
                             ("]", "Gesture", "Clockwise"),
                             ("[", "Gesture", "CounterClockwise"),
                             ("l", "Touch", "PaneLeft"),
                             ("r", "Touch", "PaneRight"),
                             ("w", "Touch", "Wheel"),
                             ("c", "Touch", "WheelCenter")]:
        event_after(pane, [key], label, text)

    # Portrait holds the handset upright (TiltX 0); tipping it to the right moves gravity
    # toward +x by 10 degrees, about 174 milli-g.
    wait_row(pane, "TiltX", "0")
    pane.keys("Right")
    check(wait_for(lambda: re.fullmatch(r"1[5-9]\d", mirrored(pane.screen())[1].get("TiltX", "")), 10),
          "TiltX did not follow the right arrow: %s" % mirrored(pane.screen())[1])

    pane.keys("s")
    wait_status(pane, "picture saved: ")
    path = re.search(r"picture saved: (\S+\.png)", pane.screen()).group(1)
    path = os.path.join(ROOT, path)
    try:
        size = subprocess.run(["/usr/bin/identify", "-format", "%wx%h", path],
                              capture_output=True, text=True).stdout
        check(size == "240x320", "the picture %s is %r, not the 240x320 window" % (path, size))
    finally:
        if os.path.exists(path):
            os.remove(path)

    smooth_control(pane)
    pane.keys("q")


def wait_rows(pane, expected, timeout=10):
    """Waits until the rows named in expected show those texts."""
    seen = []

    def shows():
        rows = mirrored(pane.screen())[1]
        seen.append(rows)
        return all(rows.get(label) == text for label, text in expected.items())
    check(wait_for(shows, timeout), "the rows never showed %s; last: %s" % (expected, seen[-1] if seen else None))


def never_shows(pane, label, text, seconds):
    seen = wait_for(lambda: mirrored(pane.screen())[1].get(label) == text, seconds)
    check(not seen, "row %s showed %r when it should not have:\n%s" % (label, text, pane.screen()))


def smooth_control(pane):
    # Upright again; each shift+arrow tips the handset by one degree (TiltX = 1000 sin a).
    pane.keys("3")
    wait_rows(pane, {"TiltX": "0", "TiltY": "-1000"})
    pane.keys("S-Right", "S-Right", "S-Right")
    wait_rows(pane, {"TiltX": "52", "TiltY": "-999"})
    pane.keys("S-Left")
    wait_rows(pane, {"TiltX": "35"})

    # Turning about the screen's normal crosses from portrait to reverse landscape only past
    # about 55 degrees, and back only below about 35: the handset's hysteresis, seen slowly.
    pane.keys("3")
    wait_rows(pane, {"TiltX": "0", "TiltY": "-1000"})
    pane.keys(*["."] * 10)
    wait_rows(pane, {"TiltX": "766", "TiltY": "-643", "TiltZ": "0"})
    never_shows(pane, "Orient.", "Rev.Landscape", 1.0)
    event_after(pane, [".", "."], "Orient.", "Rev.Landscape")
    wait_rows(pane, {"TiltX": "866", "TiltY": "-500"})
    pane.keys(",", ",", ",")
    wait_rows(pane, {"TiltX": "707", "TiltY": "-707"})
    never_shows(pane, "Orient.", "Portrait", 1.0)
    event_after(pane, [",", ",", ","], "Orient.", "Portrait")
    wait_rows(pane, {"TiltX": "500", "TiltY": "-866"})
    # The fine turn keys go one degree.
    pane.keys(">")
    wait_rows(pane, {"TiltX": "515"})

    # A shake: strong readings for about a second, then the pose it had. Beyond 1 g, which no
    # pose or tilt reaches, in the row or in the chart of its last ten seconds: the burst stays
    # in the chart, which a look at the pane cannot miss, however late it comes.
    pane.keys("x")
    check(wait_for(lambda: beyond_one_g(pane.screen()), 10),
          "the shake showed no strong reading:\n%s" % pane.screen())
    wait_rows(pane, {"TiltX": "515", "TiltY": "-857"})


def case_keys():
    run_mirror("keys", live_and_keys)


def case_ctrl_c():
    run_mirror("ctrl-c", lambda pane: pane.keys("C-c"))


def case_box():
    # The handset's service goes away under the running viewer (a command typed after ":"); the
    # viewer's closing then reports it in a box, which the mirror shows and Enter answers.
    position = log_position(LOG)
    pane = Pane("box")
    try:
        pane.start(["run"], tool_env(PREFIX_NAME, XVFB_BASE))
        wait_ready(pane)
        pane.keys(":")
        pane.keys("-l", "quit")
        wait_status(pane, "handset command (Enter sends, Esc cancels): quit_")
        pane.keys("Enter")
        wait_status(pane, "handset service: ended")
        pane.keys("q")
        wait_status(pane, 'box "G-Sensor exception!": Errorcode: 0x00000000 / can\'t uninitialize G Sensor!')
        check(pane.status() is None, "./vantrelix run ended before the box was answered")
        # The box comes after the dialog has gone.
        check(mirrored(pane.screen())[0] == "(window closed)",
              "the caption does not say the window has closed:\n%s" % pane.screen())
        # A picture now is one of the box.
        pane.keys("s")
        wait_status(pane, 'picture of the box "G-Sensor exception!" saved: ')
        path = os.path.join(ROOT, re.search(r"saved: (\S+\.png)", pane.screen()).group(1))
        try:
            size = subprocess.run(["/usr/bin/identify", "-format", "%wx%h", path],
                                  capture_output=True, text=True).stdout
            check(re.fullmatch(r"\d+x\d+", size) and size != "240x320",
                  "the box's picture %s is %r, not the box" % (path, size))
        finally:
            if os.path.exists(path):
                os.remove(path)
        pane.keys("Enter")
        wait_end(pane)
        journal = log_since(LOG, position)
        check("viewer exited (code 0)" in journal, "the viewer did not end after the box:\n%s" % journal)
        check_nothing_left(PREFIX)
    finally:
        pane.close()


def case_twice():
    # A second run in the same prefix is refused and leaves the first one running.
    position = log_position(LOG)
    first, second = Pane("first"), Pane("second")
    try:
        first.start(["run"], tool_env(PREFIX_NAME, XVFB_BASE))
        wait_ready(first)
        logs = os.listdir(os.path.dirname(LOG))
        sizes = dict((name, os.path.getsize(os.path.join(os.path.dirname(LOG), name))) for name in logs)
        second.start(["run"], tool_env(PREFIX_NAME, XVFB_BASE))
        check(wait_for(lambda: second.status() is not None, START_S), "the second run did not end")
        said = [line for line in second.screen().splitlines() if line.strip()]
        check(second.status() == 1 and said == [
            "vantrelix: another run holds the wine prefix %s; quit it first" % os.path.relpath(PREFIX, ROOT)],
            "the second run ended with %s, saying:\n%s" % (second.status(), "\n".join(said)))
        # It touched nothing of the first run's.
        now = dict((name, os.path.getsize(os.path.join(os.path.dirname(LOG), name)))
                   for name in os.listdir(os.path.dirname(LOG)))
        check(now == sizes, "the refused run changed the first run's logs: %s, then %s" % (sizes, now))
        event_after(first, ["]"], "Gesture", "Clockwise")
        first.keys("q")
        wait_end(first)
        check_closed_as_user(LOG, position)
        check_nothing_left(PREFIX)
    finally:
        first.close()
        second.close()


def case_display():
    # With a display of its own the viewer's window opens there, and no virtual one is made.
    user = Xvfb(USER_DISPLAY_BASE, os.path.join(BUILD, "logs", PREFIX_NAME, "user-display.log"))
    os.makedirs(os.path.dirname(user.log), exist_ok=True)
    display = user.start()
    position = log_position(LOG)
    pane = Pane("display")
    try:
        pane.start(["run"], tool_env(PREFIX_NAME, XVFB_BASE, DISPLAY=display))
        screen = wait_ready(pane)
        check(header_display(screen) == display and "virtual" not in screen.splitlines()[0],
              "the mirror is not showing the window on %s:\n%s" % (display, screen))
        used = re.findall(r" display (:\d+)", log_since(LOG, position))
        check(used == [display], "the run used the displays %s, not only the user's %s" % (used, display))
        tree = subprocess.run(["xwininfo", "-display", display, "-root", "-tree"],
                              capture_output=True, text=True).stdout
        check('"Vantrelix"' in tree, "no Vantrelix window on %s:\n%s" % (display, tree))
        pane.keys("q")
        wait_end(pane)
        check_closed_as_user(LOG, position)
        check_nothing_left(PREFIX)
        check(user.process.poll() is None, "the user's display %s was stopped" % display)
    finally:
        pane.close()
        user.stop()


def status_area(screen):
    """The lines between the service's line and the first line of the history or the keys."""
    lines = screen.splitlines()
    start = next(i for i, line in enumerate(lines) if "handset service:" in line)
    area = []
    for line in lines[start + 1:]:
        if not line.strip() or re.match(r"\s*(AngleX|events) ", line):
            break
        area.append(line.strip())
    return area


def type_command(pane, line):
    pane.keys(":")
    pane.keys("-l", line)
    pane.keys("Enter")


def numbers_move(pane, timeout=10):
    first = mirrored(pane.screen())[1]
    return wait_for(lambda: any(mirrored(pane.screen())[1].get(n) != first.get(n) for n in NUMERIC), timeout)


def case_service():
    # The status line follows the service's own state, errors are told whole and once, the
    # service can be started again under the running viewer, and a viewer killed from outside
    # ends the run as a failure.
    pane = Pane("service", height=40)
    try:
        pane.start(["run"], tool_env(PREFIX_NAME, XVFB_BASE))
        wait_ready(pane)
        wait_status(pane, "demo motion: on")

        # A typed pose pauses the demo in the service; the mirror says so, and the first space
        # resumes it.
        type_command(pane, "pose portrait")
        wait_status(pane, "demo motion: off")
        wait_rows(pane, {"TiltX": "0", "TiltY": "-1000"})
        pane.keys("Space")
        wait_status(pane, "demo motion: on")
        check(numbers_move(pane), "the first space after a typed pose did not resume the demo")
        type_command(pane, "demo off")
        wait_status(pane, "demo motion: off")

        # A refused command is named once; a message wider than the terminal wraps, whole.
        type_command(pane, "gesture sideways")
        wait_status(pane, "usage: gesture")
        check(pane.screen().count("gesture sideways") == 1,
              "the refused command is named more than once:\n%s" % pane.screen())
        words = " ".join("word%d" % i for i in range(20))
        type_command(pane, "pose " + words)
        check(wait_for(lambda: all(w in " ".join(status_area(pane.screen()))
                                   for w in (words, "usage: pose NAME")), 10),
              "the long error is not shown whole:\n%s" % pane.screen())
        check(len(status_area(pane.screen())) >= 2, "the long error did not wrap:\n%s" % pane.screen())
        # A very long line is cut, with its length.
        type_command(pane, "x" * 3000)
        wait_status(pane, "... (3000 characters)")
        check("x" * 400 not in pane.screen().replace("\n", ""), "the 3000-character line is shown whole")

        # The service goes: the mirror says so and no more that the wheel is connected; h starts
        # it again and the viewer goes live again by itself.
        type_command(pane, "quit")
        wait_status(pane, "handset service: ended")
        check("wheel: connected" not in pane.screen() and "demo motion: on" not in pane.screen(),
              "the mirror still shows the ended service's state:\n%s" % pane.screen())
        pane.keys("h")
        wait_status(pane, "handset service: running")
        wait_status(pane, "wheel: connected", 15)
        check(numbers_move(pane, 15), "the viewer did not go live again after the service restarted")
        # Killed from outside, the same.
        service = prefix_program(PREFIX, "gsensor-service.exe")
        check(service is not None, "no service process found in %s" % PREFIX)
        os.kill(service, 9)
        wait_status(pane, "handset service: ended")
        pane.keys("h")
        wait_status(pane, "handset service: running")
        check(numbers_move(pane, 15), "the viewer did not go live again after the killed service restarted")

        # Killed from outside, the viewer ends the run with a failure that says so.
        viewer = prefix_program(PREFIX, "vantrelix.exe")
        check(viewer is not None, "no viewer process found in %s" % PREFIX)
        os.kill(viewer, 9)
        check(wait_for(lambda: pane.status() is not None, CLOSE_S), "./vantrelix run did not end")
        check(pane.status() == 1 and "the viewer ended abnormally: killed by signal 9" in pane.screen(),
              "a killed viewer ended the run with %s:\n%s" % (pane.status(), pane.screen()))
        check_nothing_left(PREFIX)
    finally:
        pane.close()


def shot_rows(result):
    """The rows shot names as it writes its picture (those with text)."""
    m = re.search(r"vantrelix: wrote \S+ \((.*)\)", result.stdout)
    check(m, "shot wrote no picture (%d):\n%s%s" % (result.returncode, result.stdout, result.stderr))
    return dict(item.split(" ", 1) for item in m.group(1).split(", "))


def shown_events(log):
    """Each event row's texts in a watch log, in order, as each lit up after the first sample."""
    with open(log, newline="") as f:
        rows = list(csv.reader(f))
    check(rows and rows[0] == ["time"] + LABELS and len(rows) > 2, "%s is not a watch log: %s" % (log, rows[:2]))
    events = {}
    for i, label in enumerate(LABELS[5:], 6):
        texts = [r[i] for r in rows[1:]]
        events[label] = [b for a, b in zip(texts, texts[1:]) if b and b != a]
    return events


def case_record():
    # What drives the handset is recorded, from the state the handset was in, and plays back
    # (with shot, and with run --scenario) to the rows the live run ended with.
    folder = tempfile.mkdtemp(prefix="vt-record-")
    pane = Pane("record", height=40)
    try:
        pane.start(["run"], tool_env(PREFIX_NAME, XVFB_BASE))
        wait_ready(pane)
        # The recording starts from a pose of its own, not the handset's start.
        pane.keys("2")
        wait_rows(pane, {"TiltX": "1000"})
        pane.keys("S-Up", "S-Up")
        wait_rows(pane, {"TiltY": "35"})
        # A lasting setting of the handset's is part of where the recording starts.
        type_command(pane, "event-lag 5")
        check(wait_for(lambda: "event-lag 5" in status_area(pane.screen()), 10),
              "the service did not take event-lag 5:\n%s" % pane.screen())
        before = mirrored(pane.screen())[1]
        pane.keys("R")
        wait_status(pane, "REC ")
        # A pause first, as a person makes: a replay that showed an event for the pose the
        # recording began in would show it apart from the first key's.
        time.sleep(0.5)
        for keys in (["3"], ["S-Right", "S-Right", "S-Right"], [".", "."], ["]"], ["w"]):
            pane.keys(*keys)
            time.sleep(0.4)
        pane.keys(">")
        time.sleep(0.4)
        type_command(pane, "angle 7 -81")
        wait_rows(pane, {"AngleX": "7", "AngleY": "-81"})
        # Long enough for the event rows to go dark: the rows then stand still.
        time.sleep(2.0)
        live = dict((k, v) for k, v in mirrored(pane.screen())[1].items() if v)
        pane.keys("R")
        wait_status(pane, "recording saved: ")
        path = os.path.join(ROOT, re.search(r"recording saved: (\S+\.scenario)", pane.screen()).group(1))
        check(os.path.dirname(path) == os.path.join(BUILD, "recordings"), "the recording went to %s" % path)
        check("REC " not in pane.screen(), "the mirror still says it is recording:\n%s" % pane.screen())
        pane.keys("q")
        wait_end(pane)
        check_nothing_left(PREFIX)
        with open(path) as f:
            recorded = f.read()
        start = "start tilt %s %s %s" % (before["TiltX"], before["TiltY"], before["TiltZ"])
        header = recorded.split("\nwait ", 1)[0]
        check(start in header and "\nstart event-lag 5\n" in header and "angle 7 -81" in recorded,
              "the recording does not begin from the handset's state or lacks a command:\n%s" % recorded)

        # Beside it, the watch log of what the window showed meanwhile, which plot draws; a
        # replay shows the events it shows, and no other (none for the pose it began in).
        log = path[:-len(".scenario")] + ".watch.csv"
        check(os.path.exists(log), "no watch log beside the recording %s" % path)
        live_events = shown_events(log)
        check(live_events["Orient."] == ["Portrait"] and live_events["Gesture"] == ["Clockwise"]
              and live_events["Touch"] == ["Wheel"],
              "the recording's log shows the events %s, not those of its keys" % live_events)
        plotted = os.path.join(folder, "recorded.png")
        result = subprocess.run([SCRIPT, "plot", log, plotted], env=tool_env(PREFIX_NAME, XVFB_BASE),
                                capture_output=True, text=True, timeout=START_S, stdin=subprocess.DEVNULL)
        check(result.returncode == 0 and os.path.getsize(plotted) > 0,
              "plot of the recording's log failed (%d):\n%s" % (result.returncode, result.stderr))
        replayed = os.path.join(folder, "replayed.csv")
        result = subprocess.run([SCRIPT, "watch", "--scenario", path, "--csv", replayed],
                                env=tool_env(WATCH_PREFIX_NAME, XVFB_BASE), capture_output=True, text=True,
                                timeout=START_S * 2, stdin=subprocess.DEVNULL)
        check(result.returncode == 0, "watch --scenario of the recording failed (%d):\n%s" % (
            result.returncode, result.stderr))
        check(shown_events(replayed) == live_events, "the replay shows the events %s; the live run showed %s" % (
            shown_events(replayed), live_events))
        os.remove(log)

        result = subprocess.run([SCRIPT, "shot", os.path.join(folder, "played.png"), path],
                                env=tool_env(PREFIX_NAME, XVFB_BASE), capture_output=True, text=True,
                                timeout=START_S, stdin=subprocess.DEVNULL)
        played = shot_rows(result)
        check(played == live, "shot played the recording to %s; the live run ended at %s" % (played, live))

        pane.close()
        pane = Pane("replay", height=40)
        pane.start(["run", "--scenario", path], tool_env(PREFIX_NAME, XVFB_BASE))
        wait_ready(pane)
        wait_status(pane, "played ", 20)
        check(wait_for(lambda: dict((k, v) for k, v in mirrored(pane.screen())[1].items() if v) == live, 5),
              "run --scenario played the recording to %s; the live run ended at %s" % (
                  mirrored(pane.screen())[1], live))
        pane.keys("q")
        wait_end(pane)
        check_nothing_left(PREFIX)
        os.remove(path)
    finally:
        pane.close()
        shutil.rmtree(folder, ignore_errors=True)


# A plain CSV of a phone turned by hand: face up, upright, on its left edge (the force the phone
# feels, in m/s^2, as such apps record it).
TURNS_CSV = "t,x,y,z\n" + "".join(
    "%.2f,%s\n" % (i * 0.05, "0,0,9.81" if i < 30 else "0,9.81,0" if i < 70 else "9.81,0,0")
    for i in range(101))


def case_trace():
    folder = tempfile.mkdtemp(prefix="vt-trace-")
    pane = Pane("trace", height=40)
    try:
        # In g, which the file does not say: the run's trace options say it.
        path = os.path.join(folder, "turns by hand.csv")
        with open(path, "w") as f:
            f.write(TURNS_CSV.replace("9.81", "1"))
        pane.start(["run", "--trace", path, "--units", "g"], tool_env(PREFIX_NAME, XVFB_BASE))
        wait_ready(pane, "wheel: connected")
        wait_status(pane, "trace: playing")
        # Where it is and how long it is, as the service says it: 5 s of recording.
        wait_status(pane, "/ 0:05")
        wait_rows(pane, {"TiltY": "-1000", "TiltZ": "0"})
        wait_rows(pane, {"TiltX": "-1000", "TiltY": "0"})
        wait_status(pane, "the trace has ended")
        check("trace: playing" not in pane.screen(), "the trace still shows as playing:\n%s" % pane.screen())
        wait_rows(pane, {"TiltX": "-1000", "Orient.": ""})
        # Typed, the recording is named as from this terminal: a Linux path.
        type_command(pane, '%s "%s" --from 1.6 --to 3 --units g' % ("trace", path))
        wait_status(pane, "trace: playing")
        wait_status(pane, "/ 0:03")
        wait_rows(pane, {"TiltX": "0", "TiltY": "-1000"})
        wait_status(pane, "the trace has ended")
        pane.keys("q")
        wait_end(pane)
        check_nothing_left(PREFIX)
    finally:
        pane.close()
        shutil.rmtree(folder, ignore_errors=True)


def box_top(screen):
    return next((i for i, line in enumerate(screen.splitlines()) if "┌─ " in line), None)


def case_small():
    # A terminal of 80x24: the title whole, the window, the service's line, every key and every
    # chart; the events that do not fit are said; REC moves nothing; :help pages through the
    # service's own list of its commands.
    pane = Pane("small", width=80, height=24)
    saved = None
    try:
        pane.start(["run"], tool_env(PREFIX_NAME, XVFB_BASE))
        screen = wait_ready(pane)
        lines = screen.splitlines()
        check(re.fullmatch(r" Vantrelix mirror.* on (virtual )?display :\d+( \(s: picture\))?", lines[0].rstrip())
              and len(lines[0].rstrip()) < 80, "the title is cut or missing:\n%s" % screen)
        check("handset service: running" in screen, "no service line:\n%s" % screen)
        keys = "\n".join(lines[-3:])
        missing = [k for k in ("1 landscape", "2 reverse-landscape", "6 face-up", "arrows tilt", "turn",
                               "x shake", "[ ] wheel", "l r w c touch", "space demo", "R record",
                               "s picture", ": command", "h service", "q quit") if k not in keys]
        check(not missing, "the keys %s are not on the last three lines:\n%s" % (missing, screen))
        top = box_top(screen)

        pane.keys("Space")
        # Each event seen by the window before the next: six, more than the rows under it hold.
        for key, label, text in (("]", "Gesture", "Clockwise"), ("l", "Touch", "PaneLeft"),
                                 ("[", "Gesture", "CounterClockwise"), ("r", "Touch", "PaneRight"),
                                 ("w", "Touch", "Wheel"), ("c", "Touch", "WheelCenter")):
            event_after(pane, [key], label, text)
        check(wait_for(lambda: all(re.search(r"^\s*%s\s" % n, pane.screen(), re.M) for n in NUMERIC) and
                       re.search(r"events .*\(the last [1-5] of [2-5]\)", pane.screen()), 10),
              "the charts and the events that fit, saying how many were left out, are not all there:\n%s"
              % pane.screen())

        pane.keys("R")
        wait_status(pane, "REC ")
        screen = pane.screen()
        check(box_top(screen) == top and screen.splitlines()[0].startswith(" Vantrelix mirror"),
              "REC moved the window (its top from line %s to %s) or took the title's place:\n%s" % (
                  top, box_top(screen), screen))
        pane.keys("R")
        wait_status(pane, "recording saved: ")
        saved = os.path.join(ROOT, re.search(r"recording saved: (\S+\.scenario)", pane.screen()).group(1))

        type_command(pane, "help")
        wait_status(pane, "the handset's commands for")
        screen = pane.screen()
        check("tilt X Y Z" in screen and "raw TiltX/TiltY/TiltZ" in screen and box_top(screen) is None,
              ":help does not list the service's commands in place of the window:\n%s" % screen)
        # Paged on to the last command, then back to the window.
        check(wait_for(lambda: "end the service" in pane.screen() or pane.keys("Space"), 10, 0.5),
              "paging :help never reached quit:\n%s" % pane.screen())
        pane.keys("Escape")
        check(wait_for(lambda: mirrored(pane.screen())[2] == LABELS, 5),
              "Esc did not bring the window back:\n%s" % pane.screen())
        pane.keys("q")
        wait_end(pane)
        check_nothing_left(PREFIX)
    finally:
        pane.close()
        if saved and os.path.exists(saved):
            os.remove(saved)


if __name__ == "__main__":
    main({"keys": case_keys, "ctrl-c": case_ctrl_c, "box": case_box, "twice": case_twice,
          "display": case_display, "service": case_service, "record": case_record, "small": case_small,
          "trace": case_trace})
