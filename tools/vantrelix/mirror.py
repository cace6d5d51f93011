#!/usr/bin/env python3
"""The terminal side of ./vantrelix run: shows the viewer's window as it stands (read from the
window by the probe) and drives the simulated handset with single keys; records what drives it
as a scenario, and plays a scenario or a recording of a real handset.

usage: mirror.py --bin DIR --prefix DIR --logs DIR --shots DIR --recordings DIR
                 [--display DISPLAY] [--xvfb-base N]
                 [--scenario FILE | --trace FILE [TRACE OPTIONS] | --phyphox URL
                  | --listen [ADDR:]PORT] [--save FILE]
Without --display the viewer runs on a virtual display of its own.
"""

import argparse
import csv
import curses
import locale
import math
import os
import subprocess
import sys
import threading
import time

# The tools run from the source tree, which keeps no compiled copies.
sys.dont_write_bytecode = True
from .session import (CSV_HEADER, EVENT_ROWS, ROWS, PrefixBusy, Scenario,  # noqa: E402
                               Session, SessionError, csv_row, cut, install_stop_signals,
                               WAIT_LINE, shown_path, with_windows_trace_path)
from .history import History  # noqa: E402
from . import live  # noqa: E402
from .shared_files import at_end  # noqa: E402
from . import trace_options  # noqa: E402

POSES = ["landscape", "reverse-landscape", "portrait", "upside-down", "face-down", "face-up"]
# The gravity vector of each pose, in milli-g (handset/README.md, the model).
POSE_GRAVITY = {"landscape": (-1000, 0, 0), "reverse-landscape": (1000, 0, 0),
                "portrait": (0, -1000, 0), "upside-down": (0, 1000, 0),
                "face-down": (0, 0, 1000), "face-up": (0, 0, -1000)}
TILT_STEP_DEG = 10
FINE_TILT_STEP_DEG = 1
TURN_STEP_DEG = 5
FINE_TURN_STEP_DEG = 1
CLOSE_TIMEOUT_S = 10
# The service prints a refused line's message just before its answer, on another pipe; a
# message not there by this long after the answer is not coming.
MESSAGE_WAIT_S = 1.0
STATUS_LINES = 6            # a long message wraps onto at most this many lines
KEYS_PER_DRAW = 4096        # keys taken (a paste, say) before the screen is drawn again

KEYS = ["1-6 pose", "arrows tilt", "shift+arrows fine tilt", ", . turn", "< > fine turn",
        "x shake", "[ ] wheel", "l r w c touch", "space demo", "R record", "s picture",
        ": command (:help)", "h service", "q quit"]
POSE_KEYS = ["%d %s" % (i + 1, name) for i, name in enumerate(POSES)]
# The same in fewer lines, for a terminal of 80 columns: every key still named.
SHORT_KEYS = ["arrows tilt (shift: 1°)", ", . turn (< > 1°)", "x shake", "[ ] wheel", "l r w c touch",
              "space demo", "R record", "s picture", ": command (:help)", "h service", "q quit"]
SHORT_POSE_KEYS = [" ".join(POSE_KEYS)]
HELP_TIMEOUT_S = 30
HELP_INDENT = 25            # where the service's --help starts a command's description

ARROWS = {curses.KEY_RIGHT: (1, 0, 0), curses.KEY_LEFT: (-1, 0, 0),
          curses.KEY_UP: (0, 1, 0), curses.KEY_DOWN: (0, -1, 0)}
# Shift and an arrow, as curses names them: its own codes where the terminal description has
# them, else the extended names of xterm-like terminals.
SHIFT_ARROWS = {curses.KEY_SRIGHT: (1, 0, 0), curses.KEY_SLEFT: (-1, 0, 0),
                curses.KEY_SR: (0, 1, 0), curses.KEY_SF: (0, -1, 0)}
SHIFT_ARROW_NAMES = {b"kRIT": (1, 0, 0), b"kLFT": (-1, 0, 0), b"kUP": (0, 1, 0), b"kDN": (0, -1, 0)}
TURNS = {ord("."): TURN_STEP_DEG, ord(","): -TURN_STEP_DEG,
         ord(">"): FINE_TURN_STEP_DEG, ord("<"): -FINE_TURN_STEP_DEG}

MAX_WAIT_MS = 86400000      # the longest wait the service takes


def clock(seconds):
    """12 s as 0:12, an hour and a bit as 1:02:03."""
    s = int(max(seconds, 0))
    return "%d:%02d:%02d" % (s // 3600, s // 60 % 60, s % 60) if s >= 3600 else "%d:%02d" % (s // 60, s % 60)


def trace_clock(trace_time):
    """" 0:12 / 1:00" for a trace 12 s into a minute's recording, as the service reports it."""
    if trace_time is None:
        return ""
    at, total = trace_time
    return " %s / %s" % (clock(at), "?" if total is None else clock(total))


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


def unit(v):
    length = math.sqrt(sum(c * c for c in v))
    return [c / length for c in v] if length >= 1e-9 else None


def nudged_gravity(gravity, axis, step_deg):
    """The gravity vector (milli-g) after tipping the handset step_deg so that the edge the axis
    points to goes down: gravity turns that far toward the axis, and stops once it points there."""
    # Raw tilts may have any size, or none; a pose is one g.
    v = unit(gravity) or [0.0, 0.0, -1.0]
    along = sum(a * b for a, b in zip(v, axis))
    side = [b - along * a for a, b in zip(axis, v)]
    side_length = math.sqrt(sum(s * s for s in side))
    if side_length < 1e-6:
        # Straight toward or away from the edge: away turns over the screen's back.
        side, side_length = [0.0, 0.0, -1.0], 1.0
    angle = max(math.acos(max(-1.0, min(1.0, along))) - math.radians(step_deg), 0.0)
    return tuple(1000 * (math.cos(angle) * a + math.sin(angle) * s / side_length)
                 for a, s in zip(axis, side))


def turned_gravity(gravity, step_deg):
    """The gravity vector after turning the handset step_deg clockwise (as seen looking at its
    screen) about the screen's normal: in the handset's own frame gravity turns the other way,
    from the bottom edge toward the right one. Lying flat, a turn changes nothing."""
    a = math.radians(step_deg)
    x, y, z = gravity
    return (x * math.cos(a) - y * math.sin(a), x * math.sin(a) + y * math.cos(a), z)


def rounded(g):
    return tuple(int(round(c)) for c in g)


class Pending:
    """A line sent to the service and not yet answered."""

    def __init__(self, what, typed=False, where=None, line=None):
        self.what = what            # what the status says it did
        self.typed = typed          # typed after ":": the service's message names it already
        self.where = where          # "FILE:N" of a scenario line
        self.line = line            # the line, where it may set lasting state (a fault)
        self.error_since = None     # when its error answer was first seen


class Recorder:
    """Writes what drives the handset, with the time between, as a scenario file. A line goes
    in once the service has taken it, so the file plays back without errors; it is written
    as it comes, so a run that ends suddenly keeps what was recorded. Beside it, the watch log
    of what the window showed meanwhile (as ./vantrelix watch --csv writes it, for plot)."""

    def __init__(self, path, header, log=False):
        self.path = path
        self.log_path = None
        self.log = None
        self.file = open(path, "w", encoding="utf-8")
        if log:
            self.log_path = path[:-len(".scenario")] + ".watch.csv" if path.endswith(".scenario") else path + ".csv"
            try:
                self.log = open(self.log_path, "w", encoding="utf-8", newline="")
            except OSError:
                self.file.close()
                raise
            self.csv = csv.writer(self.log, lineterminator="\n")
            self.csv.writerow(CSV_HEADER)
        self.frames = []             # frames the probe read, not yet in the log
        self.t0 = None               # the probe's clock (ms) at the recording's start
        self.started = time.monotonic()
        self.written_ms = 0          # time the file's waits add up to
        self.queue = []              # (number, line, time sent), in the order sent
        self.count = 0               # commands written
        for line in header:
            self.file.write(line + "\n")
        self.file.flush()

    def frame_read(self, frame):
        # On the probe reader's thread, with the session's lock held: only kept here.
        if self.log is not None and frame.dialog is not None and frame.rows:
            self.frames.append(frame)

    def write_frames(self, frames):
        if self.log is None:
            return
        for frame in frames:
            if self.t0 is None:
                self.t0 = frame.ms
            self.csv.writerow(csv_row(((frame.ms - self.t0) & 0xFFFFFFFF) / 1000.0, frame))
        if frames:
            self.log.flush()

    def sent(self, number, line, at):
        self.queue.append((number, line, at))

    def _wait_until(self, at):
        ms = int(round((at - self.started) * 1000)) - self.written_ms
        if ms > 0:
            self.file.write("wait %d\n" % ms)
            self.written_ms += ms

    def settle(self, acks):
        while self.queue and self.queue[0][0] in acks:
            number, line, at = self.queue.pop(0)
            if acks[number] == "ok":
                self._wait_until(at)
                self.file.write(line + "\n")
                self.count += 1
        self.file.flush()

    def seconds(self):
        return time.monotonic() - self.started

    def finish(self, why=None):
        # Lines the service never answered are not known to have happened.
        self._wait_until(time.monotonic())
        self.file.write("# %s\n" % (why or "the recording ends here"))
        self.file.close()
        self.write_frames(self.frames)
        if self.log is not None:
            self.log.close()


def fresh_path(folder, name, extension):
    """A file of folder named after name and the time, with a count when that is taken."""
    stem = os.path.join(folder, time.strftime(name + "-%Y%m%d-%H%M%S"))
    path, n = stem + extension, 1
    while os.path.exists(path):
        n += 1
        path = "%s-%d%s" % (stem, n, extension)
    return path


class Player(threading.Thread):
    """Plays a scenario in the live run: its waits are kept here, so that the keys still reach
    the handset while it plays, and every other line goes to the service at its time."""

    def __init__(self, mirror, scenario, start_given=True):
        super().__init__(daemon=True)
        self.mirror = mirror
        self.scenario = scenario
        # Whether the service had the scenario's start lines before the viewer started; if not,
        # they are played as they come.
        self.start_given = start_given
        self.path = scenario.path
        self.lines = scenario.lines
        self.stop = threading.Event()
        self.at = 0                  # the line it is at (1-based), for the status
        self.done = False

    def run(self):
        due = time.monotonic()
        for i, raw in enumerate(self.lines):
            self.at = i + 1
            m = WAIT_LINE.match(raw)
            if m and int(m.group(1)) <= MAX_WAIT_MS:
                due += int(m.group(1)) / 1000.0
                if self.stop.wait(max(0.0, due - time.monotonic())):
                    return
                continue
            # The start lines were the service's before the viewer started.
            if raw.split(b"#", 1)[0].strip() == b"" or (self.start_given and self.scenario.is_start(i + 1)):
                continue
            if self.stop.is_set() or not self.mirror.scenario_line(self.scenario, i, self.start_given):
                return
        self.done = True


def recording_header(intro, lasting, reading, trace_playing, demo, pause):
    """A recording's first lines: intro, its comments, then the handset as it stood when it
    began (lasting: the faults and the event lag set; reading: the service's published one or
    None), as start lines, which a replay gives the service before the viewer starts, so that it
    shows only what this run showed. pause says how the demo motion is paused."""
    header = list(intro) + ["demo off", "fault clear"] + sorted(lasting.values()) + (
        [] if "event-lag" in lasting else ["event-lag 0"])
    if reading is not None:
        tx, ty, tz, ax, ay, orientation = reading
        # tilt sets the readings and the pose the next tilt key turns from; orient the
        # orientation the pose model goes on from; angle the angles as they stood.
        header += ["tilt %d %d %d" % (tx, ty, tz), "angle %d %d" % (ax, ay),
                   ("orient %d" % orientation) if 0 <= orientation <= 5 else "raw orient %d" % orientation]
    else:
        header.append("# (the handset's reading was not known yet)")
    if trace_playing:
        header.append("# a trace was playing; it is not part of this recording")
    if demo:
        header += ["# The demo motion was running: it goes on from where the playing service has it",
                   "# in its round, not from where it was here; %s for an exact replay." % pause,
                   "demo on"]
    # The comments stay as they are.
    return [line if line.startswith("#") else "start " + line for line in header]


class Driver:
    """What the mirror and the panel share in driving the handset's service: the lines sent and
    not yet answered (pending, under lock), the recorder they go to, the pose the keys or the
    mouse set (pose) and the lasting state a recording begins with. A subclass has session,
    lock, pending, recorder, pose, lasting, demo, state_seen and service_gone, and says a
    refusal with refused(text)."""

    def refused(self, text):
        raise NotImplementedError

    def send(self, line, pending, record=True):
        """Sends one line to the service; False if it has ended."""
        with self.lock:
            try:
                number = self.session.send(line)
            except SessionError as e:
                self.refused(str(e))
                return False
            self.pending[number] = pending
            if self.recorder is not None and record:
                self.recorder.sent(number, line if isinstance(line, str) else line.decode("utf-8", "replace"),
                                   time.monotonic())
            return True

    def command(self, line, what, record=True):
        if self.send(line, Pending(what, line=line), record):
            self.status = what + " ..."

    def scenario_line(self, scenario, index, start_given):
        """A line of the playing scenario (from the player's thread); a trace's file may be
        named relative to the scenario's folder."""
        raw = scenario.played(index, self.session.prefix, self.session.env(), start_given)
        where = scenario.where(index + 1)
        with self.lock:
            self.pose = None
            return self.send(raw, Pending("%s: %s" % (where, cut(raw.decode("utf-8", "replace"))), where=where))

    def answered(self):
        """The pending lines the service has answered, taken from pending, in the order sent:
        (Pending, None for an ok or the error's text). An error's text comes on the service's
        other stream: an error is held until it has come, or for MESSAGE_WAIT_S. Under lock."""
        acks, errors = self.session.acks, self.session.service_errors
        done = []
        for number in sorted(self.pending):
            word = acks.get(number)
            if word is None:
                continue
            p = self.pending[number]
            if word == "error" and number not in errors:
                if p.error_since is None:
                    p.error_since = time.monotonic()
                if time.monotonic() - p.error_since < MESSAGE_WAIT_S:
                    continue
            del self.pending[number]
            if word == "ok":
                self.note_lasting(p.line)
                done.append((p, None))
            else:
                done.append((p, errors.get(number, "refused")))
        return done

    def note_lasting(self, line):
        """Keeps the faults and the event lag a taken line set, for a recording to begin with."""
        words = (line or "").split("#", 1)[0].split()
        if len(words) >= 2 and words[0] == "fault":
            if words[1] == "clear":
                for name in [n for n in self.lasting if n.startswith("fault ") and (len(words) == 2 or n == "fault " + words[2])]:
                    del self.lasting[name]
            else:
                self.lasting["fault " + words[1]] = " ".join(words)
        elif len(words) == 2 and words[0] == "event-lag":
            self.lasting["event-lag"] = " ".join(words)

    def follow_state(self):
        """Takes the service's state line (it comes only with a change): the demo as it says, and
        a demo or a trace moving the handset from now on ends the pose the keys set. Whether a
        trace plays."""
        state = self.session.handset_state
        if state.get("demo") in ("on", "off"):
            self.demo = state["demo"] == "on"
        playing = state.get("trace") == "playing"
        if state != self.state_seen:
            self.state_seen = dict(state)
            if self.demo or playing:
                self.pose = None
        return playing

    def follow_service_end(self):
        """Once the service has ended: nothing it was sent is waited for, the player and the
        recording stop. None while it runs (or was said to have ended), else whether a
        recording was stopped."""
        s = self.session
        if s.service_running() or self.service_gone or s.service is None:
            return None
        self.service_gone = True
        with self.lock:
            self.pending = {}
        self.stop_player()
        if self.recorder is None:
            return False
        self.stop_recording("the handset's service ended here")
        return True

    def end_recorder(self, why=None):
        """Ends the recording, what the service took of it written; the Recorder, or None."""
        with self.lock:
            recorder, self.recorder = self.recorder, None
            if recorder is not None:
                recorder.settle(self.session.acks)
                recorder.finish(why)
            return recorder


class Mirror(Driver):
    def __init__(self, session, shots_dir, recordings_dir=None, play=None, demo=True, save=None,
                 invert=False):
        self.session = session
        self.shots_dir = shots_dir
        self.recordings_dir = recordings_dir
        self.play = play            # ("trace", path, its options) or ("scenario", Scenario), to
                                    # play once the viewer is up
        self.demo_at_start = demo   # how the service is started (and started again)
        self.demo = demo            # the mirror's guess until the service says
        self.status = "starting the viewer..."
        self.pending = {}          # service line number -> Pending
        self.lock = threading.RLock()   # the pending lines and the recorder, shared with a player
        self.quitting = False
        self.close_sent = False
        self.forced = False
        self.close_deadline = None
        self.typing = None         # a handset command being typed after ":"
        self.ended = None          # why the loop ended
        self.dialog_seen = False
        self.pose = None           # the gravity (milli-g) the keys last set, while it stands
        self.recorder = None
        self.player = None
        self.player_errors = []    # FILE:N of the scenario's refused lines
        self.first_player_error = None
        self.service_gone = False
        self.trace_playing = False
        self.state_seen = {}
        self.notes_shown = 0
        self.lasting = {}          # faults and the event lag set since the service started: name -> line
        self.history = History()   # the last seconds of the readings and the last events
        self.live = None           # the phone's live feed (a LiveThread), while one runs
        self.live_starting = None  # the thread starting one
        self.save = save           # the --save file of the feed the command line names
        self.invert = invert       # --invert: that feed's axes negated
        self.help = None           # the service's commands, as its --help gives them, once read
        self.help_at = None        # the first line of them shown, while they are shown
        self.help_page = 10        # how many of them a page shows, as last drawn

    # -----------------------------------------------------------------------------------------
    # Commands

    def refused(self, text):
        self.status = text

    def typed(self, line):
        words = line.split()
        verb = words[0] if words else ""
        if verb == "live":
            # The mirror's own command: the service never sees it.
            self.live_command(words[1:])
            return
        if words == ["help"]:
            self.show_help()
            return
        # A wait is already in the time between the recorded lines; a quit ends the recording.
        record = verb not in ("wait", "sync", "quit")
        self.pose = None
        # A trace's file may be named as from this terminal.
        line = with_windows_trace_path(line, self.session.prefix, os.getcwd(), self.session.env())
        if self.send(line, Pending(cut(line), typed=True, line=line), record):
            self.status = cut(line) + " ..."

    def show_help(self):
        """Shows the service's commands, read once from its own --help (in a thread: wine takes a
        moment to start it)."""
        self.help_at = 0
        if self.help is None:
            self.help = []
            threading.Thread(target=self.read_help, daemon=True).start()

    def read_help(self):
        try:
            process = self.session.wine(["gsensor-service.exe", "--help"], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            out, _ = process.communicate(timeout=HELP_TIMEOUT_S)
            text = out.decode("utf-8", "replace").replace("\r", "").splitlines()
        except (OSError, subprocess.TimeoutExpired) as e:
            process.kill()
            text = ["gsensor-service.exe --help did not answer: %s" % e]
        # The options are the command line's; after ":" only the commands count.
        first = next((i for i, line in enumerate(text) if line.startswith("Commands")), 0)
        self.help = text[first:] or ["gsensor-service.exe --help said nothing"]

    def help_key(self, k, page):
        """A key while the commands are shown: space or Page Down pages on, b or Page Up back,
        any other key closes them (Esc and q only that)."""
        if k in (ord(" "), curses.KEY_NPAGE, curses.KEY_DOWN):
            self.help_at += page        # the drawing stops it at the last page
            return True
        if k in (ord("b"), curses.KEY_PPAGE, curses.KEY_UP):
            self.help_at = max(0, self.help_at - page)
            return True
        self.help_at = None
        return k in (27, ord("q"), ord("Q"))

    def settle_answers(self):
        with self.lock:
            for p, message in self.answered():
                if message is None:
                    if p.where is None:
                        self.status = p.what
                    continue
                if p.where is not None:
                    self.status = "%s: %s" % (p.where, message)
                    if not self.player_errors:
                        self.first_player_error = self.status
                    self.player_errors.append(p.where)
                elif p.typed:
                    # The service's message names the command it refused.
                    self.status = message
                else:
                    self.status = "%s: %s" % (p.what, message)
            if self.recorder is not None:
                self.recorder.settle(self.session.acks)
                with self.session.changed:
                    frames, self.recorder.frames = self.recorder.frames, []
                self.recorder.write_frames(frames)

    def follow_service(self):
        """Keeps the mirror's view of the service true: its state line, its end, its notes."""
        s = self.session
        playing = self.follow_state()
        if self.trace_playing and not playing and s.service_running():
            self.status = "the trace has ended: the handset holds its last sample"
        self.trace_playing = playing
        if s.notes_seen > self.notes_shown:
            self.notes_shown = s.notes_seen
            if s.service_notes:
                self.status = "handset: " + cut(s.service_notes[-1][1])
        recording_stopped = self.follow_service_end()
        if recording_stopped:
            self.status = "the handset's service has ended (h starts it again); " + self.status
        elif recording_stopped is not None:
            self.status = "the handset's service has ended (h starts it again)"

    def start_service(self):
        if self.session.service_running():
            self.status = "the handset's service is running"
            return
        try:
            self.session.start_service(self.demo_at_start)
        except SessionError as e:
            self.status = str(e)
            return
        self.service_gone = False
        self.trace_playing = False
        self.pose = None
        self.lasting = {}
        self.demo = self.demo_at_start
        self.status = "the handset's service started again; the viewer finds it within a few seconds"

    # -----------------------------------------------------------------------------------------
    # Playing and recording

    def start_playing(self):
        kind = self.play[0]
        if kind in [k.name for k in live.KINDS]:
            self.start_live(self.play, self.save, self.invert)
        elif kind == "trace":
            _kind, path, words = self.play
            try:
                line = self.session.trace_command(path, words)
            except SessionError as e:
                self.status = str(e)
                return
            self.pose = None
            if self.send(line, Pending("playing the trace %s" % shown_path(path), typed=True)):
                self.status = "starting the trace %s ..." % shown_path(path)
        else:
            self.player = Player(self, self.play[1])
            self.player.start()

    # -----------------------------------------------------------------------------------------
    # A phone's live feed

    LIVE_USAGE = live.USAGE

    def live_command(self, words):
        try:
            what, phone, save, options = live.parse_command(words, with_options=True)
        except live.LiveError as e:
            self.status = str(e)
            return
        if what == "stop":
            self.stop_live()
        else:
            self.start_live(phone, save and os.path.abspath(os.path.expanduser(save)), **options)

    def start_live(self, phone, save=None, invert=False):
        if self.live_starting is not None and self.live_starting.is_alive():
            self.status = "a live feed is starting; :live stop once it has"
            return
        self.stop_live(quiet=True)
        try:
            source = live.session_source(phone, self.session, save, invert=invert)
        except live.LiveError as e:
            self.status = str(e)
            return
        self.pose = None
        self.status = "starting the live feed: %s ..." % source.describe()

        def start():
            feed = live.LiveThread(source)
            try:
                feed.start()
            except live.LiveError as e:
                self.status = "no live feed: %s" % e
                return
            self.live = feed
            self.status = "%s (:live stop ends it)" % source.describe()
        self.live_starting = threading.Thread(target=start, daemon=True)
        self.live_starting.start()

    def stop_live(self, quiet=False):
        feed, self.live = self.live, None
        if self.live_starting is not None:
            self.live_starting.join(20)
            self.live_starting = None
            feed, self.live = feed or self.live, None
        if feed is None:
            if not quiet:
                self.status = "no live feed to stop"
            return
        last = feed.status()
        feed.stop()
        if not quiet:
            self.status = "live feed stopped after %d samples, the handset resting in the last; it was %s" % (
                feed.source.feed.applied, last)

    def stop_player(self):
        if self.player is not None:
            self.player.stop.set()

    def player_status(self):
        """The line saying where a playing scenario is; once it has played (and its last lines
        are answered) the status says so."""
        p = self.player
        if p is None:
            return None
        name = shown_path(p.path)
        if p.is_alive():
            return "playing %s: line %d of %d" % (name, p.at, len(p.lines))
        if p.done and any(q.where for q in self.pending.values()):
            return "playing %s: its last lines are on their way" % name
        self.player = None
        if not p.done:
            return None
        if self.player_errors:
            self.status = "played %s; %d lines refused: %s (the first: %s)" % (
                name, len(self.player_errors), ", ".join(w.rsplit(":", 1)[1] for w in self.player_errors[:10]),
                self.first_player_error)
        else:
            self.status = "played %s" % name
        return None

    def start_recording(self):
        try:
            os.makedirs(self.recordings_dir, exist_ok=True)
        except OSError as e:
            self.status = "cannot record to %s: %s" % (shown_path(self.recordings_dir), e.strerror)
            return
        path = fresh_path(self.recordings_dir, "recording", ".scenario")
        header = recording_header(
            ["# Recorded by ./vantrelix run on %s; plays back with ./vantrelix shot OUT.png FILE"
             % time.strftime("%Y-%m-%d %H:%M:%S"),
             "# or ./vantrelix run --scenario FILE; the window showed what the .watch.csv beside",
             "# it holds (./vantrelix plot draws it).",
             "# The handset as it stood when the recording began, set before the viewer starts,",
             "# so that a replay shows only what this run showed:"],
            self.lasting, self.session.frame.reading, self.trace_playing, self.demo, "pause it (space)")
        try:
            self.recorder = Recorder(path, header, log=True)
        except OSError as e:
            self.status = "cannot record to %s: %s" % (shown_path(path), e.strerror)
            return
        # The log begins with the window as it stood when R was pressed.
        with self.session.changed:
            self.recorder.frame_read(self.session.frame)
            self.session.on_frame = self.recorder.frame_read
        self.status = "recording to %s (R stops)" % shown_path(path)

    def stop_recording(self, why=None):
        with self.lock:
            if self.recorder is None:
                return
            with self.session.changed:
                self.session.on_frame = None
            recorder = self.end_recorder(why)
        self.status = "recording saved: %s (%d commands, %.0f s); what the window showed: %s" % (
            shown_path(recorder.path), recorder.count, recorder.seconds(), shown_path(recorder.log_path))

    # -----------------------------------------------------------------------------------------
    # Keys

    def type_key(self, k):
        if k in (10, 13, curses.KEY_ENTER):
            line, self.typing = self.typing.strip(), None
            if line:
                self.typed(line)
        elif k == 27:
            self.typing = None
            self.status = ""
        elif k in (curses.KEY_BACKSPACE, 127, 8):
            self.typing = self.typing[:-1]
        elif 32 <= k < 127:
            self.typing += chr(k)

    def current_gravity(self):
        """The gravity the handset has now: as the keys last set it, or as the service publishes
        it, or failing both as the rows show it."""
        if self.pose is not None:
            return self.pose
        reading = self.session.frame.reading
        if reading is not None:
            return tuple(float(t) for t in reading[:3])
        tilts = []
        for cid in (1003, 1004, 1002):
            try:
                tilts.append(float(self.session.frame.text(cid)))
            except (TypeError, ValueError):
                tilts.append(0.0)
        return tuple(tilts)

    def set_gravity(self, g, what):
        self.pose = g
        line = "gravity %d %d %d" % rounded(g)
        self.command(line, "%s: %s" % (what, line))

    def key(self, k):
        frame = self.session.frame
        name = curses.keyname(k) if 0 <= k < 0x10000 else b""
        if self.help_at is not None and self.typing is None and self.help_key(k, self.help_page):
            return
        if self.typing is not None:
            self.type_key(k)
        elif k == ord(":"):
            self.typing = ""
        elif k in (ord("q"), ord("Q"), 27):
            self.request_quit()
        elif ord("1") <= k <= ord("6"):
            pose = POSES[k - ord("1")]
            self.pose = tuple(float(c) for c in POSE_GRAVITY[pose])
            self.command("pose " + pose, "pose " + pose)
        elif k == ord("]"):
            self.command("gesture cw", "wheel turned clockwise")
        elif k == ord("["):
            self.command("gesture ccw", "wheel turned counter-clockwise")
        elif k in (ord("l"), ord("r"), ord("w"), ord("c")):
            area = {"l": "left", "r": "right", "w": "wheel", "c": "centre"}[chr(k)]
            self.command("touch " + area, "touched " + area)
        elif k in ARROWS:
            self.set_gravity(nudged_gravity(self.current_gravity(), ARROWS[k], TILT_STEP_DEG),
                             "tipped %d degrees" % TILT_STEP_DEG)
        elif k in SHIFT_ARROWS or name in SHIFT_ARROW_NAMES:
            axis = SHIFT_ARROWS.get(k) or SHIFT_ARROW_NAMES[name]
            self.set_gravity(nudged_gravity(self.current_gravity(), axis, FINE_TILT_STEP_DEG),
                             "tipped %d degree" % FINE_TILT_STEP_DEG)
        elif k in TURNS:
            step = TURNS[k]
            self.set_gravity(turned_gravity(self.current_gravity(), step), "turned %d degree%s %s" % (
                abs(step), "" if abs(step) == 1 else "s", "clockwise" if step > 0 else "counter-clockwise"))
        elif k == ord("x"):
            self.command("shake", "shaken")
        elif k == ord(" "):
            on = not self.demo
            self.command("demo " + ("on" if on else "off"),
                         "demo motion " + ("resumed" if on else "paused"))
        elif k == ord("R"):
            if self.recorder is None:
                self.start_recording()
            else:
                self.stop_recording()
        elif k == ord("s"):
            self.picture()
        elif k == ord("h"):
            self.start_service()
        elif k in (10, 13, curses.KEY_ENTER):
            if frame.boxes:
                self.session.probe_command("answer")
                self.status = "answered the box"

    def picture(self):
        f = self.session.frame
        if f.boxes:
            hwnd, caption, _text = f.boxes[0]
            xid, what = f.box_xids.get(hwnd, 0), 'the box "%s"' % caption
            if not xid:
                self.status = "no picture: %s has no window on the display" % what
                return
        elif f.dialog is not None:
            xid, what = None, "the window"
        else:
            self.status = "no picture: the viewer's window %s" % (
                "has closed" if self.dialog_seen else "is not up yet")
            return
        try:
            os.makedirs(self.shots_dir, exist_ok=True)
        except OSError as e:
            self.status = "no picture: %s: %s" % (shown_path(self.shots_dir), e.strerror)
            return
        path = fresh_path(self.shots_dir, "vantrelix", ".png")
        try:
            saved = shown_path(self.session.shot(path, xid))
            self.status = ("picture saved: " if xid is None else "picture of %s saved: " % what) + saved
        except SessionError as e:
            self.status = "no picture: %s" % e

    def request_quit(self):
        if self.quitting:
            # A second request does not wait for the viewer any more.
            self.forced = True
            return
        self.quitting = True
        self.stop_player()
        self.close_deadline = time.monotonic() + CLOSE_TIMEOUT_S

    def close_when_shown(self):
        # A viewer still starting gets its close box once its dialog is there.
        if self.quitting and not self.close_sent and self.session.frame.dialog is not None:
            self.close_sent = True
            self.session.close_viewer()
            self.status = "closing the viewer..."

    # -----------------------------------------------------------------------------------------
    # Screen

    def service_line(self):
        s = self.session
        if not s.service_running():
            return "handset service: ended (h starts it again)  demo motion: -  wheel: -"
        nav = s.frame.nav
        wheel = "connected" if nav and nav[0] else "not connected"
        line = "handset service: running  demo motion: %s  wheel: %s" % ("on" if self.demo else "off", wheel)
        if self.trace_playing:
            line += "  trace: playing" + trace_clock(s.trace_time)
        return line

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
        if self.recorder is None:
            recs = [""]
        else:
            seconds = self.recorder.seconds()
            recs = [" REC %d s: recording to %s (R stops) " % (seconds, shown_path(self.recorder.path)),
                    " REC %d s: %s (R stops) " % (seconds, os.path.basename(self.recorder.path)),
                    " REC %d s (R stops) " % seconds, " REC %d s " % seconds]
        for rec in recs:
            for title in titles:
                if len(title) + len(rec) + 2 <= width - 1:
                    return title, rec
        return titles[-1], recs[-1]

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

        def vline(y, x):
            if y < height and x < width - 1:
                try:
                    scr.addch(y, x, curses.ACS_VLINE)
                except curses.error:
                    pass

        title, rec = self.title(width)
        put(0, 1, title, curses.A_BOLD)
        if rec:
            put(0, width - 1 - len(rec), rec, curses.A_REVERSE | curses.A_BOLD)

        # Every key named: in full where that takes three lines, else in the short words.
        keys, poses = wrapped(KEYS, width - 3), wrapped(POSE_KEYS, width - 3)
        if len(keys) + len(poses) > 3:
            keys, poses = wrapped(SHORT_KEYS, width - 3), wrapped(SHORT_POSE_KEYS, width - 3)
        bottom = height - len(keys) - len(poses)
        for i, text in enumerate(poses):
            put(bottom + i, 1, text)
        for i, text in enumerate(keys):
            put(bottom + len(poses) + i, 1, text, curses.A_BOLD)
        # A blank line around the window where the terminal has the room (the same whether
        # recording or not, so nothing moves).
        gap = 1 if height >= 30 else 0
        top = 1 + gap

        if self.help_at is not None:
            self.draw_help(put, top, bottom, width)
            scr.refresh()
            return

        inner = 32
        hline(top, 2, inner + 2, curses.ACS_ULCORNER, curses.ACS_URCORNER)
        if f.dialog is not None:
            put(top, 4, " %s " % f.caption, curses.A_BOLD)
            rows = f.rows
        else:
            closed = self.dialog_seen or f.exit_code is not None
            put(top, 4, " (window closed) " if closed else " (no window yet) ")
            rows = [(cid, label, "") for cid, label in ROWS]
        for i, (cid, label, text) in enumerate(rows):
            y = top + 1 + i
            vline(y, 2)
            put(y, 4, "%-9s" % label)
            lit = cid in EVENT_ROWS and text != ""
            put(y, 14, text[: inner - 12], curses.A_REVERSE | curses.A_BOLD if lit else curses.A_BOLD)
            vline(y, 3 + inner)
        hline(top + 1 + len(rows), 2, inner + 2, curses.ACS_LLCORNER, curses.ACS_LRCORNER)

        def say(y, text, attr=0):
            # What does not fit above the keys is left out on a small terminal.
            if y < bottom:
                put(y, 2, text, attr)

        line = top + 2 + len(rows) + gap
        say(line, self.service_line())
        line += 1
        feed = self.live
        if feed is not None:
            for text in wrapped_text("live: " + feed.status(), width - 3, 2):
                say(line, text)
                line += 1
        if self.typing is not None:
            prompt = "handset command (Enter sends, Esc cancels): "
            room = max(10, width - 4 - len(prompt))
            shown = self.typing if len(self.typing) < room else "..." + self.typing[-(room - 4):]
            say(line, prompt + shown + "_")
            line += 1
        else:
            playing = self.player_status()
            if playing:
                say(line, playing)
                line += 1
            for text in wrapped_text(self.status, width - 3):
                say(line, text)
                line += 1
        for _hwnd, caption, text in f.boxes:
            box = "box \"%s\": %s" % (caption, text.replace("\r", "").replace("\n", " / "))
            for part in wrapped_text(box, width - 3, 3):
                say(line, part, curses.A_REVERSE)
                line += 1
        if f.boxes:
            say(line, "Enter presses the box's OK")
            line += 1
        room = bottom - line - gap
        # The phone page's QR code in place of the charts until the phone's first sample, where
        # the terminal has the room (the address is in the status above, whatever the room).
        codes = getattr(self.live.source, "qr_lines", None) if self.live is not None else None
        code = codes() if codes is not None and not self.live.source.feed.applied else []
        if code and room >= len(code) and width >= 4 + len(code[0]):
            for i, text in enumerate(code):
                put(line + i, 2, text)
            scr.refresh()
            return
        for i, text in enumerate(self.history.lines(width - 3, max(0, room))):
            put(line + i, 2, text)
        scr.refresh()

    def draw_help(self, put, top, bottom, width):
        """The service's commands in pages between the title and the keys."""
        if not self.help:
            put(top, 2, "reading the service's commands (gsensor-service.exe --help) ...")
            return
        lines = []
        for text in self.help:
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
        put(top, 1, "the handset's commands for \":\" (%d-%d of %d; space more, b back, Esc closes)" % (
            self.help_at + 1, self.help_at + len(shown), len(lines)), curses.A_BOLD)
        for i, text in enumerate(shown):
            put(top + 1 + i, 1, text)

    # -----------------------------------------------------------------------------------------
    # Loop

    def handle(self, k, f):
        if k == curses.KEY_RESIZE:
            return
        if not self.quitting:
            self.key(k)
        elif k in (ord("q"), 3):
            self.forced = True
        elif k in (10, 13) and f.boxes:
            self.session.probe_command("answer")
        elif k == ord("s"):
            # A box of the closing can be pictured too.
            self.picture()

    def run(self, scr):
        curses.curs_set(0)
        scr.keypad(True)
        scr.timeout(50)     # the probe sends 20 frames a second; each is drawn
        started = False
        while True:
            f = self.session.frame
            self.history.add(f, f.ms / 1000.0)
            if f.dialog is not None:
                self.dialog_seen = True
            if not started and f.ready():
                started = True
                self.status = "ready: the viewer is connected to the simulated handset"
                if self.play is not None:
                    self.start_playing()
            self.follow_service()
            self.settle_answers()
            self.draw(scr)
            k = scr.getch()
            if k != -1:
                # Whatever else is waiting (a paste) is taken before the next drawing.
                scr.timeout(0)
                for _ in range(KEYS_PER_DRAW):
                    self.handle(k, f)
                    k = scr.getch()
                    if k == -1:
                        break
                scr.timeout(50)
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
