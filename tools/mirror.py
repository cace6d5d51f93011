#!/usr/bin/env python3
"""The terminal side of ./vantrelix run: shows the viewer's window as it stands (read from the
window by the probe) and drives the simulated handset with single keys.

usage: mirror.py --bin DIR --prefix DIR --logs DIR --shots DIR [--display DISPLAY] [--xvfb-base N]
Without --display the viewer runs on a virtual display of its own.
"""

import argparse
import curses
import locale
import math
import os
import sys
import time

# The tools run from the source tree, which keeps no compiled copies.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vantrelix_session import (EVENT_ROWS, ROWS, Session, SessionError, install_stop_signals,  # noqa: E402
                               shown_path)
from history import History  # noqa: E402

POSES = ["landscape", "reverse-landscape", "portrait", "upside-down", "face-down", "face-up"]
TILT_STEP_DEG = 10
CLOSE_TIMEOUT_S = 10

KEYS = ["1-6 pose", "[ ] wheel", "l r w c touch", "arrows tilt", "space demo", "s picture",
        ": command", "q quit"]
POSE_KEYS = ["%d %s" % (i + 1, name) for i, name in enumerate(POSES)]


def wrapped(items, width):
    """items joined by two spaces, in as few lines of width as they fit."""
    lines = [""]
    for item in items:
        if lines[-1] and len(lines[-1]) + 2 + len(item) > width:
            lines.append("")
        lines[-1] += ("  " if lines[-1] else "") + item
    return lines


def nudged_gravity(tilts, key):
    """The gravity vector (milli-g) after tipping the handset TILT_STEP_DEG so that the edge of
    the arrow goes down: gravity turns that far toward +x for the right edge, -x for the left,
    +y for the top and -y for the bottom, and stops once it points there."""
    axis = {curses.KEY_RIGHT: (1, 0, 0), curses.KEY_LEFT: (-1, 0, 0),
            curses.KEY_UP: (0, 1, 0), curses.KEY_DOWN: (0, -1, 0)}[key]
    length = math.sqrt(sum(t * t for t in tilts))
    # Raw tilts may have any size, or none; a pose is one g.
    v = [t / length for t in tilts] if length >= 1 else [0.0, 0.0, -1.0]
    along = sum(a * b for a, b in zip(v, axis))
    side = [b - along * a for a, b in zip(axis, v)]
    side_length = math.sqrt(sum(s * s for s in side))
    if side_length < 1e-6:
        # Straight toward or away from the edge: away turns over the screen's back.
        side, side_length = [0.0, 0.0, -1.0], 1.0
    angle = max(math.acos(max(-1.0, min(1.0, along))) - math.radians(TILT_STEP_DEG), 0.0)
    g = [math.cos(angle) * a + math.sin(angle) * s / side_length for a, s in zip(axis, side)]
    return tuple(int(round(1000 * c)) for c in g)


class Mirror:
    def __init__(self, session, shots_dir):
        self.session = session
        self.shots_dir = shots_dir
        self.demo = True
        self.status = "starting the viewer..."
        self.pending = {}          # service line number -> what the key did
        self.quitting = False
        self.close_sent = False
        self.forced = False
        self.close_deadline = None
        self.typing = None         # a handset command being typed after ":"
        self.ended = None          # why the loop ended
        self.history = History()   # the last seconds of the readings and the last events

    # -----------------------------------------------------------------------------------------
    # Keys

    def command(self, line, what):
        try:
            number = self.session.send(line)
        except SessionError as e:
            self.status = str(e)
            return
        self.pending[number] = what
        self.status = what + " ..."

    def settle_answers(self):
        for number in list(self.pending):
            word = self.session.acks.get(number)
            if word is None:
                continue
            what = self.pending.pop(number)
            if word == "ok":
                self.status = what
            else:
                self.status = "%s: %s" % (what, self.session.service_errors.get(number, "refused"))

    def type_key(self, k):
        if k in (10, 13, curses.KEY_ENTER):
            line, self.typing = self.typing.strip(), None
            if line:
                self.command(line, line)
        elif k == 27:
            self.typing = None
            self.status = ""
        elif k in (curses.KEY_BACKSPACE, 127, 8):
            self.typing = self.typing[:-1]
        elif 32 <= k < 127:
            self.typing += chr(k)

    def key(self, k):
        frame = self.session.frame
        if self.typing is not None:
            self.type_key(k)
        elif k == ord(":"):
            self.typing = ""
        elif k in (ord("q"), ord("Q"), 27):
            self.request_quit()
        elif ord("1") <= k <= ord("6"):
            name = POSES[k - ord("1")]
            self.demo = False
            self.command("pose " + name, "pose " + name)
        elif k == ord("]"):
            self.command("gesture cw", "wheel turned clockwise")
        elif k == ord("["):
            self.command("gesture ccw", "wheel turned counter-clockwise")
        elif k in (ord("l"), ord("r"), ord("w"), ord("c")):
            area = {"l": "left", "r": "right", "w": "wheel", "c": "centre"}[chr(k)]
            self.command("touch " + area, "touched " + area)
        elif k in (curses.KEY_LEFT, curses.KEY_RIGHT, curses.KEY_UP, curses.KEY_DOWN):
            tilts = []
            for cid in (1003, 1004, 1002):
                try:
                    tilts.append(float(frame.text(cid)))
                except (TypeError, ValueError):
                    tilts.append(0.0)
            g = nudged_gravity(tilts, k)
            self.demo = False
            self.command("gravity %d %d %d" % g, "tilted to gravity %d %d %d" % g)
        elif k == ord(" "):
            self.demo = not self.demo
            self.command("demo " + ("on" if self.demo else "off"),
                         "demo motion " + ("resumed" if self.demo else "paused"))
        elif k == ord("s"):
            self.picture()
        elif k in (10, 13, curses.KEY_ENTER):
            if frame.boxes:
                self.session.probe_command("answer")
                self.status = "answered the box"

    def picture(self):
        os.makedirs(self.shots_dir, exist_ok=True)
        stem = os.path.join(self.shots_dir, time.strftime("vantrelix-%Y%m%d-%H%M%S"))
        path, n = stem + ".png", 1
        while os.path.exists(path):
            n += 1
            path = "%s-%d.png" % (stem, n)
        try:
            self.status = "picture saved: " + shown_path(self.session.shot(path))
        except SessionError as e:
            self.status = "no picture: %s" % e

    def request_quit(self):
        if self.quitting:
            # A second request does not wait for the viewer any more.
            self.forced = True
            return
        self.quitting = True
        self.close_deadline = time.monotonic() + CLOSE_TIMEOUT_S

    def close_when_shown(self):
        # A viewer still starting gets its close box once its dialog is there.
        if self.quitting and not self.close_sent and self.session.frame.dialog is not None:
            self.close_sent = True
            self.session.close_viewer()
            self.status = "closing the viewer..."

    # -----------------------------------------------------------------------------------------
    # Screen

    def draw(self, scr):
        f = self.session.frame
        scr.erase()
        height, width = scr.getmaxyx()

        def put(y, x, text, attr=0):
            if 0 <= y < height and x < width:
                try:
                    scr.addnstr(y, x, text, max(0, width - x - 1), attr)
                except curses.error:
                    pass

        def hline(y, x, n, left, right):
            if y >= height:
                return
            try:
                scr.addch(y, x, left)
                for i in range(1, n - 1):
                    if x + i < width - 1:
                        scr.addch(y, x + i, curses.ACS_HLINE)
                if x + n - 1 < width - 1:
                    scr.addch(y, x + n - 1, right)
            except curses.error:
                pass

        if self.session.xvfb is not None:
            where = "on virtual display %s (s saves a picture of it)" % self.session.display
        else:
            where = "on display %s" % self.session.display
        def vline(y, x):
            if y < height and x < width - 1:
                try:
                    scr.addch(y, x, curses.ACS_VLINE)
                except curses.error:
                    pass

        put(0, 1, "Vantrelix mirror: the viewer's window %s" % where, curses.A_BOLD)
        inner = 32
        top = 2
        hline(top, 2, inner + 2, curses.ACS_ULCORNER, curses.ACS_URCORNER)
        if f.dialog is not None:
            put(top, 4, " %s " % f.caption, curses.A_BOLD)
            rows = f.rows
        else:
            put(top, 4, " (no window yet) " if f.exit_code is None else " (window closed) ")
            rows = [(cid, label, "") for cid, label in ROWS]
        for i, (cid, label, text) in enumerate(rows):
            y = top + 1 + i
            vline(y, 2)
            put(y, 4, "%-9s" % label)
            lit = cid in EVENT_ROWS and text != ""
            put(y, 14, text[: inner - 12], curses.A_REVERSE | curses.A_BOLD if lit else curses.A_BOLD)
            vline(y, 3 + inner)
        hline(top + 1 + len(rows), 2, inner + 2, curses.ACS_LLCORNER, curses.ACS_LRCORNER)

        y = top + 2 + len(rows)
        demo = "on" if self.demo else "paused"
        nav = f.nav
        wheel = "connected" if nav and nav[0] else "not connected"
        service = self.session.service
        running = "running" if service is not None and service.poll() is None else "ended"
        put(y + 1, 2, "handset service: %s  demo motion: %s  wheel: %s" % (running, demo, wheel))
        if self.typing is not None:
            put(y + 2, 2, "handset command (Enter sends, Esc cancels): " + self.typing + "_")
        else:
            put(y + 2, 2, self.status)
        line = y + 3
        for _hwnd, caption, text in f.boxes:
            put(line, 2, "box \"%s\": %s" % (caption, text.replace("\r", "").replace("\n", " / ")),
                curses.A_REVERSE)
            line += 1
        if f.boxes:
            put(line, 2, "Enter presses the box's OK")
        keys = wrapped(KEYS, width - 3)
        poses = wrapped(POSE_KEYS, width - 3)
        room = height - len(keys) - len(poses) - line - 2
        for i, text in enumerate(self.history.lines(width - 3)[:max(0, room)]):
            put(line + 1 + i, 2, text)
        for i, text in enumerate(poses):
            put(height - len(keys) - len(poses) + i, 1, text)
        for i, text in enumerate(keys):
            put(height - len(keys) + i, 1, text, curses.A_BOLD)
        scr.refresh()

    # -----------------------------------------------------------------------------------------
    # Loop

    def run(self, scr):
        curses.curs_set(0)
        scr.keypad(True)
        scr.timeout(50)     # the probe sends 20 frames a second; each is drawn
        started = False
        while True:
            f = self.session.frame
            self.history.add(f, f.ms / 1000.0)
            if not started and f.ready():
                started = True
                self.status = "ready: the viewer is connected to the simulated handset"
            self.settle_answers()
            self.draw(scr)
            k = scr.getch()
            if k == curses.KEY_RESIZE:
                continue
            if k != -1 and not self.quitting:
                self.key(k)
            elif k in (ord("q"), 3) and self.quitting:
                self.forced = True
            elif k in (10, 13) and self.quitting and f.boxes:
                self.session.probe_command("answer")
            if self.quitting:
                self.close_when_shown()
                if not self.session.viewer_running() or self.forced:
                    self.ended = "quit"
                    return
                if f.boxes:
                    # A box of the closing waits for its answer, as the viewer does.
                    self.close_deadline = time.monotonic() + CLOSE_TIMEOUT_S
                elif time.monotonic() > self.close_deadline:
                    self.ended = "the viewer did not close within %d s" % CLOSE_TIMEOUT_S
                    return
            elif self.session.viewer is not None and not self.session.viewer_running():
                self.ended = "the viewer has closed"
                return


def main(argv=None):
    parser = argparse.ArgumentParser(description="mirror and drive the Vantrelix viewer")
    parser.add_argument("--bin", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--logs", required=True)
    parser.add_argument("--shots", required=True)
    parser.add_argument("--display")
    parser.add_argument("--xvfb-base", type=int, default=90)
    args = parser.parse_args(argv)

    if not (sys.stdin.isatty() and sys.stdout.isatty()):
        print("vantrelix: run needs a terminal for its mirror and keys", file=sys.stderr)
        return 2

    locale.setlocale(locale.LC_ALL, "")
    os.environ.setdefault("ESCDELAY", "25")
    session = Session(args.bin, args.prefix, args.logs, display=args.display, xvfb_base=args.xvfb_base)
    mirror = Mirror(session, args.shots)

    def on_signal(_sig, _frame):
        mirror.request_quit()
    install_stop_signals(on_signal)

    rc = 0
    try:
        session.start(demo=True)
        curses.wrapper(mirror.run)
    except SessionError as e:
        print("vantrelix: %s" % e, file=sys.stderr)
        rc = 1
    finally:
        session.stop(close_timeout=0 if mirror.forced else CLOSE_TIMEOUT_S)
    if mirror.ended and mirror.ended != "quit":
        print("vantrelix: %s" % mirror.ended)
    print("vantrelix: stopped (logs in %s)" % shown_path(args.logs))
    return rc


if __name__ == "__main__":
    sys.exit(main())
