"""./vantrelix run driven through tmux as a person would: the mirror shows the viewer's window
with live rows, keys move the simulated handset and show in the rows, and q or Ctrl-C end the
run leaving nothing behind.

usage: mirror_test.py [keys|ctrl-c|box|twice|display]...
"""

import os
import re
import subprocess
import sys

# The tools run from the source tree, which keeps no compiled copies.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_harness import (BUILD, ROOT, Pane, check, check_nothing_left, main, tool_env,  # noqa: E402
                          virtual_displays, wait_for, xvfb_processes)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from vantrelix_session import Xvfb  # noqa: E402

PREFIX_NAME = "tools-mirror"
PREFIX = os.path.join(BUILD, "wine", PREFIX_NAME)
LOG = os.path.join(BUILD, "logs", PREFIX_NAME, "session.log")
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


def log_position():
    return os.path.getsize(LOG) if os.path.exists(LOG) else 0


def log_since(position):
    with open(LOG) as f:
        f.seek(position)
        return f.read()


def wait_ready(pane):
    """The mirror has the connected viewer's window: caption, eight rows, numbers."""
    def ready():
        screen = pane.screen()
        caption, rows, order = mirrored(screen)
        if caption == "Vantrelix" and order == LABELS and "ready" in screen and all(
                re.fullmatch(r"-?\d+", rows[n]) for n in NUMERIC):
            return screen
        return None
    screen = wait_for(ready, START_S)
    check(screen, "the mirror did not show the viewer's window with its eight rows; the pane "
          "shows:\n%s" % pane.screen())
    return screen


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


def check_closed_as_user(position):
    # The viewer's own closing lets go of the handset's wheel; a killed viewer would not.
    journal = log_since(position)
    check("closing the viewer" in journal and "viewer exited (code 0); handset navigation released" in journal,
          "the viewer was not closed through its close box:\n%s" % journal)


def run_mirror(name, keys_then_quit):
    position = log_position()
    pane = Pane(name)
    try:
        pane.start(["run"], tool_env(PREFIX_NAME, XVFB_BASE))
        screen = wait_ready(pane)
        display = header_display(screen)
        check(display is not None, "the mirror does not name its virtual display:\n%s" % screen)
        keys_then_quit(pane)
        wait_end(pane)
        check_closed_as_user(position)
        check_nothing_left(PREFIX, [display])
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
        pane.keys(key)
        wait_row(pane, label, text)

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

    pane.keys("q")


def case_keys():
    run_mirror("keys", live_and_keys)


def case_ctrl_c():
    run_mirror("ctrl-c", lambda pane: pane.keys("C-c"))


def case_box():
    # The handset's service goes away under the running viewer (a command typed after ":"); the
    # viewer's closing then reports it in a box, which the mirror shows and Enter answers.
    position = log_position()
    pane = Pane("box")
    try:
        pane.start(["run"], tool_env(PREFIX_NAME, XVFB_BASE))
        display = header_display(wait_ready(pane))
        pane.keys(":")
        pane.keys("-l", "quit")
        wait_status(pane, "handset command (Enter sends, Esc cancels): quit_")
        pane.keys("Enter")
        wait_status(pane, "handset service: ended")
        pane.keys("q")
        wait_status(pane, 'box "G-Sensor exception!": Errorcode: 0x00000000 / can\'t uninitialize G Sensor!')
        check(pane.status() is None, "./vantrelix run ended before the box was answered")
        pane.keys("Enter")
        wait_end(pane)
        journal = log_since(position)
        check("viewer exited (code 0)" in journal, "the viewer did not end after the box:\n%s" % journal)
        check_nothing_left(PREFIX, [display])
    finally:
        pane.close()


def case_twice():
    # A second run in the same prefix is refused and leaves the first one running.
    position = log_position()
    first, second = Pane("first"), Pane("second")
    try:
        first.start(["run"], tool_env(PREFIX_NAME, XVFB_BASE))
        display = header_display(wait_ready(first))
        second.start(["run"], tool_env(PREFIX_NAME, XVFB_BASE))
        check(wait_for(lambda: second.status() is not None, START_S), "the second run did not end")
        check(second.status() == 1 and "another session is running" in second.screen(),
              "the second run ended with %s:\n%s" % (second.status(), second.screen()))
        first.keys("]")
        wait_row(first, "Gesture", "Clockwise")
        first.keys("q")
        wait_end(first)
        check_closed_as_user(position)
        check_nothing_left(PREFIX, [display])
    finally:
        first.close()
        second.close()


def case_display():
    # With a display of its own the viewer's window opens there, and no virtual one is made.
    user = Xvfb(USER_DISPLAY_BASE, os.path.join(BUILD, "logs", PREFIX_NAME, "user-display.log"))
    os.makedirs(os.path.dirname(user.log), exist_ok=True)
    display = user.start()
    position = log_position()
    pane = Pane("display")
    try:
        pane.start(["run"], tool_env(PREFIX_NAME, XVFB_BASE, DISPLAY=display))
        screen = wait_ready(pane)
        check(header_display(screen) == display and "virtual" not in screen.splitlines()[0],
              "the mirror is not showing the window on %s:\n%s" % (display, screen))
        made = [d for d in virtual_displays(XVFB_BASE) if xvfb_processes(d)]
        check(not made, "a virtual display %s was started beside the user's" % made)
        tree = subprocess.run(["xwininfo", "-display", display, "-root", "-tree"],
                              capture_output=True, text=True).stdout
        check('"Vantrelix"' in tree, "no Vantrelix window on %s:\n%s" % (display, tree))
        pane.keys("q")
        wait_end(pane)
        check_closed_as_user(position)
        check_nothing_left(PREFIX, [])
        check(user.process.poll() is None, "the user's display %s was stopped" % display)
    finally:
        pane.close()
        user.stop()


if __name__ == "__main__":
    main({"keys": case_keys, "ctrl-c": case_ctrl_c, "box": case_box, "twice": case_twice,
          "display": case_display})
