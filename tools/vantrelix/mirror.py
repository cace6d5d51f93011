#!/usr/bin/env python3
"""The terminal side of ./vantrelix run: shows the viewer's window as it stands (read from the
window by the probe) and drives the simulated handset with single keys, each one of the
controller's actions (controller/, which also records and plays); this module is only the
curses front-end: the keys, and the screen in its parts.

usage: mirror.py --bin DIR --prefix DIR --logs DIR --shots DIR --recordings DIR
                 [--display DISPLAY] [--xvfb-base N]
                 [--scenario FILE | --trace FILE [TRACE OPTIONS] | --phyphox URL
                  | --listen [ADDR:]PORT | --sensorserver URL | ...] [--save FILE] [--invert]
Without --display the viewer runs on a virtual display of its own.
"""

import curses
import locale
import os
import sys
import threading

# The tools run from the source tree, which keeps no compiled copies.
sys.dont_write_bytecode = True
from .session import (EVENT_ROWS, ROWS, PrefixBusy, Scenario, Session,  # noqa: E402
                      SessionError, install_stop_signals, shown_path)
from .controller import POSES, TOUCH_AREAS, Controller, box_text  # noqa: E402
from .session.closing import TIMEOUT_S as CLOSE_TIMEOUT_S  # noqa: E402
from .history import History  # noqa: E402
from .shared_files import at_end  # noqa: E402

STATUS_LINES = 6            # a long message wraps onto at most this many lines
KEYS_PER_DRAW = 4096        # keys taken (a paste, say) before the screen is drawn again
HELP_INDENT = 25            # where the service's --help starts a command's description
WINDOW_INNER = 32           # the mirrored window's width inside its frame

KEYS = ["1-6 pose", "arrows tilt", "shift+arrows fine tilt", ", . turn", "< > fine turn",
        "x shake", "[ ] wheel", "l r w c touch", "space demo", "R record", "s picture",
        ": command (:help)", "h service", "q quit"]
POSE_KEYS = ["%d %s" % (i + 1, name) for i, name in enumerate(POSES)]
# The same in fewer lines, for a terminal of 80 columns: every key still named.
SHORT_KEYS = ["arrows tilt (shift: 1°)", ", . turn (< > 1°)", "x shake", "[ ] wheel", "l r w c touch",
              "space demo", "R record", "s picture", ": command (:help)", "h service", "q quit"]
SHORT_POSE_KEYS = [" ".join(POSE_KEYS)]

ENTER = (10, 13, curses.KEY_ENTER)
ESC = 27
CTRL_C = 3

# Each key and the controller's action it is, with the action's arguments.
KEY_ACTIONS = dict(
    [(ord(str(i + 1)), ("pose", {"name": pose})) for i, pose in enumerate(POSES)]
    + [(ord(k), ("touch", {"area": area})) for k, area in zip("lrwc", TOUCH_AREAS)]
    + [(k, ("ok", {})) for k in ENTER]
    + [(k, ("quit", {})) for k in (ord("q"), ord("Q"), ESC, CTRL_C)]
    + [(curses.KEY_RIGHT, ("tilt", {"axis": (1, 0, 0), "deg": 10})),
       (curses.KEY_LEFT, ("tilt", {"axis": (-1, 0, 0), "deg": 10})),
       (curses.KEY_UP, ("tilt", {"axis": (0, 1, 0), "deg": 10})),
       (curses.KEY_DOWN, ("tilt", {"axis": (0, -1, 0), "deg": 10})),
       # Shift and an arrow, as curses names them where the terminal description has them.
       (curses.KEY_SRIGHT, ("tilt", {"axis": (1, 0, 0), "deg": 1})),
       (curses.KEY_SLEFT, ("tilt", {"axis": (-1, 0, 0), "deg": 1})),
       (curses.KEY_SR, ("tilt", {"axis": (0, 1, 0), "deg": 1})),
       (curses.KEY_SF, ("tilt", {"axis": (0, -1, 0), "deg": 1})),
       (ord("."), ("turn", {"deg": 5})), (ord(","), ("turn", {"deg": -5})),
       (ord(">"), ("turn", {"deg": 1})), (ord("<"), ("turn", {"deg": -1})),
       (ord("]"), ("wheel", {"way": "cw"})), (ord("["), ("wheel", {"way": "ccw"})),
       (ord("x"), ("shake", {})), (ord(" "), ("demo", {})), (ord("R"), ("record", {})),
       (ord("s"), ("picture", {})), (ord("h"), ("service", {}))])
# Shift and an arrow by the extended names of xterm-like terminals, for the others.
KEY_NAME_ACTIONS = {b"kRIT": ("tilt", {"axis": (1, 0, 0), "deg": 1}),
                    b"kLFT": ("tilt", {"axis": (-1, 0, 0), "deg": 1}),
                    b"kUP": ("tilt", {"axis": (0, 1, 0), "deg": 1}),
                    b"kDN": ("tilt", {"axis": (0, -1, 0), "deg": 1})}


def key_action(k):
    """The controller's action a key is, (name, arguments), or None."""
    found = KEY_ACTIONS.get(k)
    if found is None and 0 <= k < 0x10000:
        found = KEY_NAME_ACTIONS.get(curses.keyname(k))
    return found


def wrapped(items, width):
    """items joined by two spaces, in as few lines of width as they fit."""
    lines = [""]
    for item in items:
        if lines[-1] and len(lines[-1]) + 2 + len(item) > width:
            lines.append("")
        lines[-1] += ("  " if lines[-1] else "") + item
    return lines


def wrapped_text(text, width, most=STATUS_LINES):
    """text in lines of width, broken at spaces where it can be; at most `most` lines, the last
    one ending in "..." when there was more."""
    width = max(width, 10)
    lines = []
    rest = text
    while rest:
        if len(rest) <= width:
            lines.append(rest)
            break
        cut_at = rest.rfind(" ", 0, width + 1)
        if cut_at <= width // 2:
            cut_at = width
        lines.append(rest[:cut_at])
        rest = rest[cut_at:].lstrip(" ")
    if len(lines) > most:
        lines = lines[:most]
        lines[-1] = lines[-1][:width - 3] + "..."
    return lines or [""]


class Screen:
    """The terminal as the drawing writes it: what does not fit is left out, never an error."""

    def __init__(self, scr):
        self.scr = scr
        self.height, self.width = scr.getmaxyx()

    def put(self, y, x, text, attr=0):
        if 0 <= y < self.height and x < self.width:
            try:
                self.scr.addnstr(y, x, text, max(0, self.width - x - 1), attr)
            except curses.error:
                pass

    def hline(self, y, x, n, left, right):
        if y >= self.height:
            return
        try:
            self.scr.addch(y, x, left)
            for i in range(1, n - 1):
                if x + i < self.width - 1:
                    self.scr.addch(y, x + i, curses.ACS_HLINE)
            if x + n - 1 < self.width - 1:
                self.scr.addch(y, x + n - 1, right)
        except curses.error:
            pass

    def vline(self, y, x):
        if y < self.height and x < self.width - 1:
            try:
                self.scr.addch(y, x, curses.ACS_VLINE)
            except curses.error:
                pass


class Mirror:
    """The curses front-end of a Controller: keys in, the window, the service's state and what
    the controller says out."""

    def __init__(self, session, shots_dir, recordings_dir=None, play=None, demo=True, save=None,
                 invert=False):
        self.session = session
        self.controller = Controller(session, recordings_dir, play=play, demo=demo, save=save, invert=invert,
                                     shots_dir=shots_dir, tool="run")
        self.demo_at_start = demo
        self.typing = None         # a handset command being typed after ":"
        self.ended = None          # why the loop ended
        self.history = History()   # the last seconds of the readings and the last events
        self.help_at = None        # the first line of the service's commands shown, while shown
        self.help_page = 10        # how many of them a page shows, as last drawn

    # What main() asks of the run.
    @property
    def status(self):
        return self.controller.status

    @property
    def forced(self):
        return self.controller.forced

    @property
    def recorder(self):
        return self.controller.recorder

    def request_quit(self):
        self.controller.do("quit")

    def stop_player(self):
        self.controller.stop_player()

    def stop_live(self, quiet=False):
        self.controller.stop_live(quiet)

    def stop_recording(self, why=None):
        self.controller.stop_recording(why)

    # -----------------------------------------------------------------------------------------
    # Keys

    def handle(self, k):
        """One key: typed into the command line, paging the service's commands, or an action."""
        if k == curses.KEY_RESIZE:
            return
        c = self.controller
        if self.typing is not None:
            self.type_key(k)
            return
        if self.help_at is not None and c.closing is None and self.help_key(k):
            return
        if k == ord(":") and c.closing is None:
            self.typing = ""
            return
        action = key_action(k)
        if action is None:
            return
        refusal = c.do(action[0], **action[1])
        if refusal and c.closing is None:
            c.say(refusal, error=True)

    def type_key(self, k):
        if k in ENTER:
            line, self.typing = self.typing.strip(), None
            if line == "help":
                self.show_help()
            elif line:
                refusal = self.controller.do("command", line=line)
                if refusal:
                    self.controller.say(refusal, error=True)
        elif k == ESC:
            self.typing = None
            self.controller.status = ""
        elif k in (curses.KEY_BACKSPACE, 127, 8):
            self.typing = self.typing[:-1]
        elif 32 <= k < 127:
            self.typing += chr(k)

    def show_help(self):
        """Shows the service's commands, read once from its own --help (on a thread: wine takes
        a moment to start it)."""
        self.help_at = 0
        if self.controller.help is None:
            self.controller.help = []
            threading.Thread(target=self.controller.read_help, daemon=True).start()

    def help_key(self, k):
        """A key while the commands are shown: space or Page Down pages on, b or Page Up back,
        any other key closes them (Esc and q only that)."""
        if k in (ord(" "), curses.KEY_NPAGE, curses.KEY_DOWN):
            self.help_at += self.help_page        # the drawing stops it at the last page
            return True
        if k in (ord("b"), curses.KEY_PPAGE, curses.KEY_UP):
            self.help_at = max(0, self.help_at - self.help_page)
            return True
        self.help_at = None
        return k in (ESC, ord("q"), ord("Q"))

    # -----------------------------------------------------------------------------------------
    # Screen

    def title(self, width):
        """The top line: what the mirror shows and, while recording, REC. Both in the longest
        words that fit, REC's first, so REC never needs a line of its own that would move the
        window."""
        display = self.session.display
        if self.session.xvfb is not None:
            titles = ["Vantrelix mirror: the viewer's window on virtual display %s (s saves a picture of it)" % display,
                      "Vantrelix mirror on virtual display %s (s: picture)" % display,
                      "Vantrelix mirror on virtual display %s" % display]
        else:
            titles = ["Vantrelix mirror: the viewer's window on display %s" % display,
                      "Vantrelix mirror on display %s" % display]
        recorder = self.controller.recorder
        if recorder is None:
            recs = [""]
        else:
            seconds = recorder.seconds()
            recs = [" REC %d s: recording to %s (R stops) " % (seconds, shown_path(recorder.path)),
                    " REC %d s: %s (R stops) " % (seconds, os.path.basename(recorder.path)),
                    " REC %d s (R stops) " % seconds, " REC %d s " % seconds]
        for rec in recs:
            for title in titles:
                if len(title) + len(rec) + 2 <= width - 1:
                    return title, rec
        return titles[-1], recs[-1]

    def draw(self, scr):
        screen = Screen(scr)
        scr.erase()
        self.draw_title(screen)
        bottom = self.draw_keys(screen)
        # A blank line around the window where the terminal has the room (the same whether
        # recording or not, so nothing moves).
        gap = 1 if screen.height >= 30 else 0
        top = 1 + gap
        if self.help_at is not None:
            self.draw_help(screen, top, bottom)
        else:
            line = self.draw_window(screen, top) + gap
            line = self.draw_status(screen, line, bottom)
            line = self.draw_boxes(screen, line, bottom)
            self.draw_history(screen, line, bottom - line - gap)
        scr.refresh()

    def draw_title(self, screen):
        title, rec = self.title(screen.width)
        screen.put(0, 1, title, curses.A_BOLD)
        if rec:
            screen.put(0, screen.width - 1 - len(rec), rec, curses.A_REVERSE | curses.A_BOLD)

    def draw_keys(self, screen):
        """Every key named at the bottom: in full where that takes three lines, else in the short
        words. Where they begin."""
        width = screen.width
        keys, poses = wrapped(KEYS, width - 3), wrapped(POSE_KEYS, width - 3)
        if len(keys) + len(poses) > 3:
            keys, poses = wrapped(SHORT_KEYS, width - 3), wrapped(SHORT_POSE_KEYS, width - 3)
        bottom = screen.height - len(keys) - len(poses)
        for i, text in enumerate(poses):
            screen.put(bottom + i, 1, text)
        for i, text in enumerate(keys):
            screen.put(bottom + len(poses) + i, 1, text, curses.A_BOLD)
        return bottom

    def draw_window(self, screen, top):
        """The viewer's dialog in a frame: its caption and rows, the event rows lit while they
        show an event. The line below it."""
        f = self.session.frame
        inner = WINDOW_INNER
        screen.hline(top, 2, inner + 2, curses.ACS_ULCORNER, curses.ACS_URCORNER)
        if f.dialog is not None:
            screen.put(top, 4, " %s " % f.caption, curses.A_BOLD)
            rows = f.rows
        else:
            closed = self.controller.dialog_seen or f.exit_code is not None
            screen.put(top, 4, " (window closed) " if closed else " (no window yet) ")
            rows = [(cid, label, "") for cid, label in ROWS]
        for i, (cid, label, text) in enumerate(rows):
            y = top + 1 + i
            screen.vline(y, 2)
            screen.put(y, 4, "%-9s" % label)
            lit = cid in EVENT_ROWS and text != ""
            screen.put(y, 14, text[: inner - 12], curses.A_REVERSE | curses.A_BOLD if lit else curses.A_BOLD)
            screen.vline(y, 3 + inner)
        screen.hline(top + 1 + len(rows), 2, inner + 2, curses.ACS_LLCORNER, curses.ACS_LRCORNER)
        return top + 2 + len(rows)

    def draw_status(self, screen, line, bottom):
        """The service's line, the live feed's, then the command being typed or what plays and
        the status. What does not fit above the keys is left out on a small terminal."""
        c = self.controller
        width = screen.width
        texts = [c.service_line()]
        feed = c.live_status()
        if feed is not None:
            texts += wrapped_text("live: " + feed, width - 3, 2)
        if self.typing is not None:
            prompt = "handset command (Enter sends, Esc cancels): "
            room = max(10, width - 4 - len(prompt))
            shown = self.typing if len(self.typing) < room else "..." + self.typing[-(room - 4):]
            texts.append(prompt + shown + "_")
        else:
            playing = c.player_status()
            if playing:
                texts.append(playing)
            texts += wrapped_text(c.status, width - 3)
        for text in texts:
            if line < bottom:
                screen.put(line, 2, text)
            line += 1
        return line

    def draw_boxes(self, screen, line, bottom):
        boxes = self.session.frame.boxes
        texts = []
        for _hwnd, caption, text in boxes:
            texts += wrapped_text("box \"%s\": %s" % (caption, box_text(text)), screen.width - 3, 3)
        for text in texts:
            if line < bottom:
                screen.put(line, 2, text, curses.A_REVERSE)
            line += 1
        if boxes:
            if line < bottom:
                screen.put(line, 2, "Enter presses the box's OK")
            line += 1
        return line

    def draw_history(self, screen, line, room):
        """The charts of the last seconds and the last events; in their place the phone page's QR
        code until the phone's first sample, where the terminal has the room (the address is in
        the status above, whatever the room)."""
        code = self.controller.live_code()
        if code and room >= len(code) and screen.width >= 4 + len(code[0]):
            for i, text in enumerate(code):
                screen.put(line + i, 2, text)
            return
        for i, text in enumerate(self.history.lines(screen.width - 3, max(0, room))):
            screen.put(line + i, 2, text)

    def draw_help(self, screen, top, bottom):
        """The service's commands in pages between the title and the keys."""
        width = screen.width
        help_lines = self.controller.help
        if not help_lines:
            screen.put(top, 2, "reading the service's commands (gsensor-service.exe --help) ...")
            return
        lines = []
        for text in help_lines:
            # A long line goes on under its description's column.
            parts = wrapped_text(text, width - 3, 1000)
            if len(parts) > 1:
                rest = " ".join(parts[1:])
                parts = parts[:1] + [" " * HELP_INDENT + part
                                     for part in wrapped_text(rest, width - 3 - HELP_INDENT, 1000)]
            lines += parts
        page = max(1, bottom - top - 1)
        self.help_page = page
        self.help_at = min(self.help_at, max(0, len(lines) - page))
        shown = lines[self.help_at:self.help_at + page]
        screen.put(top, 1, "the handset's commands for \":\" (%d-%d of %d; space more, b back, Esc closes)" % (
            self.help_at + 1, self.help_at + len(shown), len(lines)), curses.A_BOLD)
        for i, text in enumerate(shown):
            screen.put(top + 1 + i, 1, text)

    # -----------------------------------------------------------------------------------------
    # Loop

    def run(self, scr):
        curses.curs_set(0)
        scr.keypad(True)
        scr.timeout(50)     # the probe sends 20 frames a second; each is drawn
        while True:
            f = self.session.frame
            self.history.add(f, f.ms / 1000.0)
            self.controller.tick()
            if self.controller.ended is not None:
                self.ended = self.controller.ended
                return
            self.draw(scr)
            k = scr.getch()
            if k != -1:
                # Whatever else is waiting (a paste) is taken before the next drawing.
                scr.timeout(0)
                for _ in range(KEYS_PER_DRAW):
                    self.handle(k)
                    k = scr.getch()
                    if k == -1:
                        break
                scr.timeout(50)


def run(args):
    """./vantrelix run, its command line parsed and checked (vantrelix/commands/run.py): args has
    bin, prefix, logs, shots, recordings, display, xvfb_base, trace, scenario, phyphox, listen,
    save, the trace options (trace_units, ...), trace_words (their words for the service) and phone
    (("phyphox", URL), ("listen", "[ADDR:]PORT") or None)."""
    words = args.trace_words
    # What can be told of the scenario without playing it is told now, before anything starts.
    try:
        scenario = Scenario(args.scenario) if args.scenario else None
    except SessionError as e:
        print("vantrelix: %s" % e, file=sys.stderr)
        return 1

    locale.setlocale(locale.LC_ALL, "")
    os.environ.setdefault("ESCDELAY", "25")
    phone = args.phone
    play = ("trace", args.trace, words) if args.trace else ("scenario", scenario) if scenario else phone
    session = Session(args.bin, args.prefix, args.logs, display=args.display, xvfb_base=args.xvfb_base)
    # A scenario or a trace starts from the handset as shot has it: face up and still.
    mirror = Mirror(session, args.shots, args.recordings, play, demo=play is None,
                    save=os.path.abspath(args.save) if args.save else None,
                    invert=getattr(args, "invert", False))

    def on_signal(_sig, _frame):
        mirror.request_quit()
    install_stop_signals(on_signal)

    rc = 0
    try:
        session.start(demo=mirror.demo_at_start, start_state=scenario.start_state() if scenario else ())
        curses.wrapper(mirror.run)
    except PrefixBusy as e:
        print("vantrelix: %s" % e, file=sys.stderr)
        return 1
    except SessionError as e:
        print("vantrelix: %s" % e, file=sys.stderr)
        rc = 1
    finally:
        mirror.stop_player()
        mirror.stop_live(quiet=True)
        if mirror.recorder is not None:
            mirror.stop_recording("the run ended here")
            print("vantrelix: %s" % mirror.status)
        abnormal = session.viewer_abnormal_end()
        session.stop(close_timeout=0 if mirror.forced else CLOSE_TIMEOUT_S)
    if abnormal:
        print("vantrelix: the viewer ended abnormally: %s" % abnormal)
        rc = 1
    elif mirror.ended and mirror.ended != "quit":
        print("vantrelix: %s" % mirror.ended)
    if session.shared_changed:
        print(at_end(session.shared_changed), file=sys.stderr)
        rc = 1
    print("vantrelix: stopped (logs in %s)" % shown_path(args.logs))
    return rc


if __name__ == "__main__":
    from .cli import main
    sys.exit(main(["run"] + sys.argv[1:]))
