"""The Controller: the actions by name, and the run they drive (see the package's docstring)."""

import collections
import inspect
import os
import subprocess
import sys
import threading
import time

from ..session import Closing, Scenario, SessionError, cut, shown_path, with_windows_trace_path
from .answers import Answers, Pending
from .handset import (EDGES, POSE_GRAVITY, POSES, TILT_STEPS_DEG, TOUCH_AREAS, TURN_STEPS_DEG,
                      WHEEL_WAYS, nudged_gravity, rounded, turned_gravity)
from .player import Player
from .recording import Recorder, fresh_path, lasting_state, recording_header
from .texts import box_text, live_stopped, trace_clock

# The mouse turns the model many times a second: its gravity goes at most this often, the newest
# winning.
GRAVITY_PER_S = 20
MESSAGES_KEPT = 50
HELP_TIMEOUT_S = 30

# What a front-end names for the user in the texts the controller says: its own keys or buttons.
HINTS = {"restart": "h starts it again", "record-stop": "R stops", "pause": "pause it (space)",
         "live-stop": ":live stop ends it"}


class ActionError(ValueError):
    """An action asked for with what it cannot take: its text is the refusal."""


class Action:
    def __init__(self, name, run, doc):
        self.name, self.run, self.doc = name, run, doc


class Controller:
    """The run of one session as its user drives it. play is what to play once the viewer is
    up: ("trace", path, trace words[, {speed, loop}]), ("scenario", Scenario) (the service started with its start
    lines) or ("scenario", path) (not), ("phyphox", URL) or
    ("listen", "[ADDR:]PORT"); demo whether the service starts with its demo motion; save the
    --save file of a feed; tool the command's name for a recording's header; hints the front-end's
    words for its keys (HINTS); announce, when given, is called with the lines a terminal beside
    the front-end should see too (where to point a phone); answers_boxes whether this front-end's
    user answers the boxes of the closing (called; else they are answered for them)."""

    def __init__(self, session, recordings_dir, play=None, demo=True, save=None, shots_dir=None,
                 tool="run", hints=None, announce=None, answers_boxes=lambda: True, invert=False):
        self.session = session
        self.recordings_dir = recordings_dir
        self.shots_dir = shots_dir
        self.play_at_start = play
        self.demo_at_start = demo   # how the service is started (and started again)
        self.demo = demo            # the controller's guess until the service says
        self.save = save
        self.invert = invert        # --invert: the command line's phone's axes negated
        self.tool = tool
        self.hints = dict(HINTS, **(hints or {}))
        self.announce = announce
        self.answers_boxes = answers_boxes
        self.status = "starting the viewer..."
        self.messages = collections.deque(maxlen=MESSAGES_KEPT)    # (n, text, error)
        self.message_count = 0
        self.answers = Answers(session)
        self.lock = self.answers.lock   # the pending lines and the recorder, shared with a player
        self.ready = False
        self.dialog_seen = False
        self.pose = None            # the gravity (milli-g) the keys last set, while it stands
        self.gravity_wanted = None
        self.gravity_sent_at = -1.0
        self.recorder = None
        self.recorded = []          # the recordings made: (scenario path, its watch log)
        self.player = None
        self.playing = None         # what plays: {kind, name, speed, loop, sent} of a trace,
                                    # {kind, name, total, started} of a scenario
        self.trace_playing = False
        self.state_seen = {}
        self.notes_shown = 0
        self.service_gone = False
        self.lasting = {}           # faults and the event lag set since the service started: name -> line
        self.live = None            # the phone's live feed (a LiveThread), while one runs
        self.live_starting = None   # the thread starting one
        self.closing = None         # the close, once asked for
        self.forced = False
        self.ended = None           # why the run has ended, once it has
        self.help = None            # the service's commands, as its --help gives them, once read
        self.actions = dict((a.name, a) for a in [
            Action("pose", self.act_pose, "name: one of POSES"),
            Action("tilt", self.act_tilt, "axis: the edge that goes down, deg: 1 or 10"),
            Action("turn", self.act_turn, "deg: -5, -1, 1 or 5, clockwise"),
            Action("gravity", self.act_gravity, "g: three numbers, milli-g (the mouse's model)"),
            Action("wheel", self.act_wheel, "way: cw or ccw"),
            Action("touch", self.act_touch, "area: one of TOUCH_AREAS"),
            Action("shake", self.act_shake, ""),
            Action("demo", self.act_demo, "on: True, False or None (the other way)"),
            Action("record", self.act_record, "starts a recording, or stops the one going"),
            Action("play", self.act_play, "path, kind ('trace' or 'scenario'), name, words, speed, loop"),
            Action("stop-play", self.act_stop_play, ""),
            Action("command", self.act_command, "line: a command for the service, or live ..."),
            Action("ok", self.act_ok, "presses the OK of the box up"),
            Action("live-start", self.act_live_start, "phone: (kind, where), save"),
            Action("live-stop", self.act_live_stop, ""),
            Action("service", self.act_service, "starts the service again"),
            Action("picture", self.act_picture, "a PNG of the window (or the box up) in shots_dir"),
            Action("quit", self.act_quit, "closes the viewer; a second one ends without waiting"),
        ])

    # -----------------------------------------------------------------------------------------
    # Saying

    def say(self, text, error=False):
        self.message_count += 1
        self.messages.append((self.message_count, text, error))
        self.status = text

    def hint(self, name):
        return self.hints[name]

    # -----------------------------------------------------------------------------------------
    # Actions

    # While the viewer closes only these still mean something.
    WHILE_CLOSING = ("ok", "quit", "picture")

    def do(self, name, /, **args):
        """The action name with its arguments; None, or the text of its refusal (a malformed
        one, an unknown one, or one that means nothing while the viewer closes)."""
        action = self.actions.get(name)
        if action is None:
            return "unknown action '%s'" % cut(str(name), 40)
        if self.closing is not None and name not in self.WHILE_CLOSING:
            return "the viewer is closing"
        try:
            inspect.signature(action.run).bind(**args)
        except TypeError as e:
            return "%s: %s" % (name, e)
        try:
            action.run(**args)
        except ActionError as e:
            return str(e)
        return None

    def act_pose(self, name):
        if name not in POSES:
            raise ActionError("no such pose")
        self.pose = tuple(float(c) for c in POSE_GRAVITY[name])
        self.command("pose " + name, "pose " + name)

    def act_tilt(self, axis, deg):
        axis = tuple(axis) if isinstance(axis, (list, tuple)) else None
        if axis not in EDGES or deg not in TILT_STEPS_DEG or isinstance(deg, bool):
            raise ActionError("tilt takes an edge and 1 or 10 degrees")
        self.set_gravity(nudged_gravity(self.current_gravity(), axis, deg),
                         "tipped %d degree%s" % (deg, "" if deg == 1 else "s"))

    def act_turn(self, deg):
        if deg not in TURN_STEPS_DEG or isinstance(deg, bool):
            raise ActionError("turn takes -5, -1, 1 or 5 degrees")
        self.set_gravity(turned_gravity(self.current_gravity(), deg), "turned %d degree%s %s" % (
            abs(deg), "" if abs(deg) == 1 else "s", "clockwise" if deg > 0 else "counter-clockwise"))

    def act_gravity(self, g):
        if (not isinstance(g, (list, tuple)) or len(g) != 3 or not all(
                isinstance(c, (int, float)) and not isinstance(c, bool) and abs(c) <= 32767 for c in g)):
            raise ActionError("gravity takes three numbers")
        self.pose = tuple(float(c) for c in g)
        self.gravity_wanted = rounded(g)
        self.send_wanted_gravity()

    def act_wheel(self, way):
        if way not in WHEEL_WAYS:
            raise ActionError("the wheel turns cw or ccw")
        self.command("gesture " + way, "wheel turned " + WHEEL_WAYS[way])

    def act_touch(self, area):
        if area not in TOUCH_AREAS:
            raise ActionError("no such touch area")
        self.command("touch " + area, "touched " + area)

    def act_shake(self):
        self.command("shake", "shaken")

    def act_demo(self, on=None):
        if on is not None and not isinstance(on, bool):
            raise ActionError("demo takes on, off or nothing (the other way)")
        on = (not self.demo) if on is None else on
        self.command("demo " + ("on" if on else "off"), "demo motion " + ("resumed" if on else "paused"))

    def act_record(self):
        if self.recorder is None:
            self.start_recording()
        else:
            self.stop_recording()

    def act_play(self, path, kind="trace", name=None, words=(), speed=1.0, loop=False):
        if kind not in ("trace", "scenario"):
            raise ActionError("a trace or a scenario plays")
        self.play_file(path, name or shown_path(path), kind, list(words), speed, loop)

    def act_stop_play(self):
        self.stop_playing()

    def act_command(self, line):
        if not isinstance(line, str) or not line.strip():
            raise ActionError("an empty command")
        line = line.strip()
        if any(c < " " and c != "\t" or c == "\x7f" or "\ud800" <= c <= "\udfff" for c in line):
            raise ActionError("a command is one line of text")
        self.typed(line)

    def act_ok(self):
        if self.session.frame.boxes:
            self.session.probe_command("answer")
            if self.closing is not None:
                self.closing.answered(self.session.frame.boxes[0][0])
            self.status = "answered the box"

    def act_live_start(self, phone, save=None, invert=False):
        self.start_live(phone, save, invert)

    def act_live_stop(self):
        self.stop_live()

    def act_service(self):
        self.start_service()

    def act_picture(self):
        self.picture()

    def act_quit(self):
        self.request_quit()

    # -----------------------------------------------------------------------------------------
    # Sending

    def send(self, line, pending, record=True):
        """Sends one line to the service; False if it has ended."""
        with self.lock:
            try:
                number = self.answers.send(line, pending)
            except SessionError as e:
                self.say(str(e), error=True)
                return False
            if self.recorder is not None and record:
                self.recorder.sent(number, line)
            return True

    def command(self, line, what, record=True):
        if self.send(line, Pending(what, line=line), record):
            self.status = what + " ..."

    def typed(self, line):
        """A command typed by the user: the service's, or the controller's own `live`."""
        words = line.split()
        verb = words[0] if words else ""
        if verb == "live":
            # The controller's own: the service never sees it.
            self.live_command(words[1:])
            return
        # A wait is already in the time between the recorded lines; a quit ends the recording.
        record = verb not in ("wait", "sync", "quit")
        self.pose = None
        # A trace's file may be named as from this terminal.
        line = with_windows_trace_path(line, self.session.prefix, os.getcwd(), self.session.env())
        if self.send(line, Pending(cut(line), typed=True, line=line), record):
            self.status = cut(line) + " ..."

    def current_gravity(self):
        """The gravity the handset has now: as the keys last set it, or as the service publishes
        it, or failing both as the rows show it."""
        if self.pose is not None:
            return self.pose
        frame = self.session.frame
        if frame.reading is not None:
            return tuple(float(t) for t in frame.reading[:3])
        tilts = []
        for cid in (1003, 1004, 1002):
            try:
                tilts.append(float(frame.text(cid)))
            except (TypeError, ValueError):
                tilts.append(0.0)
        return tuple(tilts) if any(tilts) else (0.0, 0.0, -1000.0)

    def set_gravity(self, g, what):
        self.pose = g
        line = "gravity %d %d %d" % rounded(g)
        self.command(line, "%s: %s" % (what, line))

    def send_wanted_gravity(self, now=None):
        now = time.monotonic() if now is None else now
        if self.gravity_wanted is None or now - self.gravity_sent_at < 1.0 / GRAVITY_PER_S:
            return
        g, self.gravity_wanted = self.gravity_wanted, None
        self.gravity_sent_at = now
        line = "gravity %d %d %d" % g
        self.command(line, "turned by the mouse: " + line)

    # -----------------------------------------------------------------------------------------
    # Following the session

    def tick(self):
        """What the front-end calls each time it looks: the service's state, the answers, the
        player, the recording, the quit. `ended` says once the run is over."""
        s = self.session
        f = s.frame
        if f.dialog is not None:
            self.dialog_seen = True
        if not self.ready and f.ready():
            self.ready = True
            self.say("ready: the viewer is connected to the simulated handset")
            if self.play_at_start is not None and self.closing is None:
                self.start_playing(self.play_at_start)
        self.follow_service()
        self.settle_answers()
        self.follow_player()
        self.send_wanted_gravity()
        if self.closing is not None:
            self.follow_close(f)
        elif s.viewer is not None and not s.viewer_running():
            self.ended = self.ended or "the viewer has closed"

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

    def follow_service(self):
        """Keeps the controller's view of the service true: its state line, its end, its notes."""
        s = self.session
        playing = self.follow_state()
        if self.trace_playing and not playing:
            if self.playing is not None and self.playing["kind"] == "trace":
                self.playing = None
            if s.service_running():
                self.say("the trace has ended: the handset holds its last sample")
        self.trace_playing = playing
        if s.notes_seen > self.notes_shown:
            for n, text in list(s.service_notes):
                if n > self.notes_shown:
                    self.say("handset: " + cut(text), error=True)
            self.notes_shown = s.notes_seen
        self.follow_service_end()

    def follow_service_end(self):
        """Once the service has ended: nothing it was sent is waited for, the player and the
        recording stop."""
        s = self.session
        if s.service_running() or self.service_gone or s.service is None:
            return
        self.service_gone = True
        self.answers.clear()
        self.stop_player()
        ended = "the handset's service has ended (%s)" % self.hint("restart")
        if self.recorder is None:
            self.say(ended, error=True)
            return
        self.stop_recording("the handset's service ended here")
        self.say(ended + "; " + self.status, error=True)

    def settle_answers(self):
        with self.lock:
            for number, p, message in self.answers.take():
                if self.recorder is not None:
                    self.recorder.answered(number, message is None)
                if message is not None:
                    message = message or "refused"
                if message is None:
                    lasting_state(self.lasting, p.line)
                    if p.where is None:
                        self.status = p.what
                    continue
                if p.where is not None:
                    self.say("%s: %s" % (p.where, message), error=True)
                    if self.player is not None:
                        if not self.player.refused:
                            self.player.first_refusal = self.status
                        self.player.refused.append(p.where)
                elif p.typed:
                    # The service's message names the command it refused.
                    self.say(message, error=True)
                else:
                    self.say("%s: %s" % (p.what, message), error=True)
                if self.playing is not None and self.playing["kind"] == "trace" and p.what.startswith("playing "):
                    self.playing = None
            if self.recorder is not None:
                self.recorder.write_frames()

    def start_service(self):
        if self.session.service_running():
            self.say("the handset's service is running")
            return
        try:
            self.session.start_service(self.demo_at_start)
        except SessionError as e:
            self.say(str(e), error=True)
            return
        self.service_gone = False
        self.trace_playing = False
        self.pose = None
        self.lasting = {}
        self.demo = self.demo_at_start
        self.say("the handset's service started again; the viewer finds it within a few seconds")

    def service_line(self):
        """The service's state in a line, as the status shows it."""
        s = self.session
        if not s.service_running():
            return "handset service: ended (%s)  demo motion: -  wheel: -" % self.hint("restart")
        nav = s.frame.nav
        wheel = "connected" if nav and nav[0] else "not connected"
        line = "handset service: running  demo motion: %s  wheel: %s" % ("on" if self.demo else "off", wheel)
        if self.trace_playing:
            line += "  trace: playing" + trace_clock(s.trace_time)
        return line

    # -----------------------------------------------------------------------------------------
    # Playing

    def start_playing(self, play):
        kind = play[0]
        if kind not in ("trace", "scenario"):
            # A live source's kind, as the registry names it.
            self.start_live((kind, play[1]), self.save, self.invert)
        elif kind == "trace":
            path, words = play[1], play[2]
            timing = play[3] if len(play) > 3 else {}
            self.play_file(os.path.abspath(path), shown_path(path), "trace", words,
                           timing.get("speed", 1.0), timing.get("loop", False))
        elif isinstance(play[1], str):
            # A scenario file the service was not started with: its start lines come as they are.
            self.play_file(play[1], shown_path(play[1]), "scenario")
        else:
            self.play_scenario(play[1], start_given=True)

    def play_file(self, path, name, kind, words=(), speed=1.0, loop=False):
        self.stop_playing(quiet=True)
        if kind == "scenario":
            try:
                scenario = Scenario(path, name)
            except SessionError as e:
                self.say(str(e), error=True)
                return
            self.play_scenario(scenario, start_given=False)
            return
        try:
            line = self.session.trace_command(path, words)
        except SessionError as e:
            self.say(str(e), error=True)
            return
        # Its elapsed and total time are the service's, from the reports read after this.
        self.playing = {"kind": "trace", "name": name, "speed": speed, "loop": loop, "sent": time.monotonic()}
        self.pose = None
        if self.send(line, Pending("playing %s" % name, typed=True, line=line)):
            self.status = "starting the trace %s ..." % name

    def play_scenario(self, scenario, start_given):
        self.playing = {"kind": "scenario", "name": scenario.name, "total": scenario.wait_s(),
                        "started": time.monotonic()}
        self.player = Player(scenario, lambda index: self.scenario_line(scenario, index, start_given), start_given)
        self.player.start()
        if not start_given:
            # One the run began with is told by player_status() only: its start still stands
            # as the status ("ready").
            self.say("playing the scenario %s" % scenario.name)

    def scenario_line(self, scenario, index, start_given):
        """A line of the playing scenario (from the player's thread); a trace's file may be
        named relative to the scenario's folder."""
        raw = scenario.played(index, self.session.prefix, self.session.env(), start_given)
        where = scenario.where(index + 1)
        with self.lock:
            self.pose = None
            return self.send(raw, Pending("%s: %s" % (where, cut(raw.decode("utf-8", "replace"))), where=where))

    def stop_player(self):
        if self.player is not None:
            self.player.stop.set()

    def stop_playing(self, quiet=False):
        if self.player is not None and self.player.is_alive():
            self.stop_player()
            if not quiet:
                self.say("stopped the scenario %s" % self.player.name)
            self.player = None
            self.playing = None
        elif self.playing is not None and self.playing["kind"] == "trace":
            self.command("trace stop", "stopped the recording %s" % self.playing["name"])
            self.playing = None
        elif not quiet:
            self.say("nothing plays")

    def follow_player(self):
        """Once a scenario has played (and its last lines are answered) the status says so."""
        p = self.player
        if p is None or p.is_alive():
            return
        if p.done and self.answers.waiting(lambda q: q.where is not None):
            return
        self.player = None
        if self.playing is not None and self.playing["kind"] == "scenario":
            self.playing = None
        if not p.done:
            return
        if p.refused:
            self.say("played %s; %d lines refused: %s (the first: %s)" % (
                p.name, len(p.refused), ", ".join(w.rsplit(":", 1)[1] for w in p.refused[:10]),
                p.first_refusal), error=True)
        else:
            self.say("played %s" % p.name)

    def player_status(self):
        """The line saying where a playing scenario is, or None."""
        p = self.player
        if p is None:
            return None
        if p.is_alive():
            return "playing %s: line %d of %d" % (p.name, p.at, len(p.lines))
        if p.done:
            return "playing %s: its last lines are on their way" % p.name
        return None

    def playing_state(self):
        """What plays: its position `at` seconds `age` seconds ago, moving on at `speed` up to
        `total` (None when not known); `at` None until a trace's first report."""
        p = self.playing
        if p is None:
            return None
        now = time.monotonic()
        if p["kind"] == "scenario":
            at, age, total, speed = 0.0, now - p["started"], p["total"], 1.0
        else:
            # The service reports once a second; a report read before the trace was sent is of
            # the one before.
            s = self.session
            with s.changed:
                reported, seen = s.trace_time, s.trace_time_seen
            at = age = total = None
            if reported is not None and seen is not None and seen >= p["sent"]:
                (at, total), age = reported, now - seen
            speed = p["speed"]
        return {"kind": p["kind"], "name": p["name"], "at": at, "age": age, "total": total,
                "speed": speed, "loop": p.get("loop", False)}

    # -----------------------------------------------------------------------------------------
    # A phone's live feed

    def live_command(self, words):
        """The words after `live`, as the registry of live sources reads them."""
        from .. import live
        try:
            what, phone, save, options = live.parse_command(words, with_options=True)
        except live.LiveError as e:
            self.say(str(e), error=True)
            return
        if what == "stop":
            self.stop_live()
        else:
            self.start_live(phone, save and os.path.abspath(os.path.expanduser(save)), **options)

    def start_live(self, phone, save=None, invert=False):
        if self.live_starting is not None and self.live_starting.is_alive():
            self.say("a live feed is starting; stop it once it has", error=True)
            return
        self.stop_live(quiet=True)
        # The feeds' HTTP needs aiohttp, which no other part of a run does.
        from .. import live
        try:
            source = live.session_source(phone, self.session, save, invert=invert)
        except live.LiveError as e:
            self.say(str(e), error=True)
            return
        self.pose = None
        self.status = "starting the live feed: %s ..." % source.describe()

        def start():
            feed = live.LiveThread(source)
            try:
                feed.start()
            except live.LiveError as e:
                self.say("no live feed: %s" % e, error=True)
                self.tell("no live feed: %s" % e)
                return
            text = source.describe()
            if self.closing is not None or self.ended is not None:
                feed.stop()
                return
            self.live = feed
            self.say("%s (%s)" % (text, self.hint("live-stop")))
            self.tell(text)
            if hasattr(source, "announce"):
                # A source with more to show (the phone page's QR codes), under its start line.
                self.tell_lines(source.announce(sys.stdout)[1:])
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
                self.say("no live feed to stop", error=True)
            return
        last = feed.status()
        feed.stop()
        text = "live feed stopped after %d samples, the handset resting in the last; it was %s" % (
            feed.source.feed.applied, last)
        self.tell("live feed: " + live_stopped(last, feed))
        if not quiet:
            self.say(text)

    def live_status(self):
        feed = self.live
        return feed.status() if feed is not None else None

    def live_code(self):
        """The feed's QR code (lines of text) while its phone has sent nothing yet, or None: a
        front-end shows it in place of the charts."""
        feed = self.live
        codes = getattr(feed.source, "qr_lines", None) if feed is not None else None
        return (codes() or None) if codes is not None and not feed.source.feed.applied else None

    def live_addresses(self):
        """The addresses the feed's phone opens (the phone page's, each with its token), while
        its phone has sent nothing yet; else []: a page shows their QR codes."""
        feed = self.live
        source = feed.source if feed is not None else None
        addresses = getattr(source, "addresses", None)
        if addresses is None or getattr(source, "certificate", None) is None or source.feed.applied:
            return []
        return addresses()

    def tell(self, text):
        if self.announce is not None:
            self.announce(text)

    def tell_lines(self, lines):
        """Lines for the terminal beside the front-end as they are (a QR code)."""
        if self.announce is not None and lines:
            print("\n".join(lines), flush=True)

    # -----------------------------------------------------------------------------------------
    # Recording

    def start_recording(self):
        try:
            os.makedirs(self.recordings_dir, exist_ok=True)
        except OSError as e:
            self.say("cannot record to %s: %s" % (shown_path(self.recordings_dir), e.strerror), error=True)
            return
        path = fresh_path(self.recordings_dir, "recording", ".scenario")
        header = recording_header(
            ["# Recorded by ./vantrelix %s on %s; plays back with ./vantrelix shot OUT.png FILE"
             % (self.tool, time.strftime("%Y-%m-%d %H:%M:%S")),
             "# or ./vantrelix run --scenario FILE; the window showed what the .watch.csv beside",
             "# it holds (./vantrelix plot draws it).",
             "# The handset as it stood when the recording began, set before the viewer starts,",
             "# so that a replay shows only what this run showed:"],
            self.lasting, self.session.frame.reading, self.trace_playing, self.demo, self.hint("pause"))
        try:
            recorder = Recorder(path, header)
        except OSError as e:
            self.say("cannot record to %s: %s" % (shown_path(path), e.strerror), error=True)
            return
        # The log begins with the window as it stood when the recording began.
        with self.session.changed:
            recorder.frame_read(self.session.frame)
            self.session.add_frame_listener(recorder.frame_read)
        with self.lock:
            self.recorder = recorder
        self.say("recording to %s (%s)" % (shown_path(path), self.hint("record-stop")))

    def stop_recording(self, why=None):
        """Ends the recording, what the service took of it written."""
        with self.lock:
            recorder, self.recorder = self.recorder, None
            if recorder is None:
                return
            self.session.remove_frame_listener(recorder.frame_read)
            for number, _p, message in self.answers.take():
                recorder.answered(number, message is None)
            recorder.finish(why)
        self.recorded.append((recorder.path, recorder.log_path))
        self.say("recording saved: %s (%d commands, %.0f s); what the window showed: %s" % (
            shown_path(recorder.path), recorder.count, recorder.seconds(), shown_path(recorder.log_path)))

    # -----------------------------------------------------------------------------------------
    # Pictures and the service's help

    def picture(self):
        f = self.session.frame
        if f.boxes:
            hwnd, caption, _text = f.boxes[0]
            xid, what = f.box_xids.get(hwnd, 0), 'the box "%s"' % caption
            if not xid:
                self.say("no picture: %s has no window on the display" % what, error=True)
                return
        elif f.dialog is not None:
            xid, what = None, "the window"
        else:
            self.say("no picture: the viewer's window %s" % (
                "has closed" if self.dialog_seen else "is not up yet"), error=True)
            return
        if self.shots_dir is None:
            self.say("no picture: this run keeps none", error=True)
            return
        try:
            os.makedirs(self.shots_dir, exist_ok=True)
        except OSError as e:
            self.say("no picture: %s: %s" % (shown_path(self.shots_dir), e.strerror), error=True)
            return
        path = fresh_path(self.shots_dir, "vantrelix", ".png")
        try:
            saved = shown_path(self.session.shot(path, xid))
            self.say(("picture saved: " if xid is None else "picture of %s saved: " % what) + saved)
        except SessionError as e:
            self.say("no picture: %s" % e, error=True)

    def read_help(self):
        """The service's commands, read once from its own --help (wine takes a moment to start
        it: call it on a thread of its own); `help` holds them."""
        if self.help:
            return self.help
        process = None
        try:
            process = self.session.wine(["gsensor-service.exe", "--help"], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            out, _ = process.communicate(timeout=HELP_TIMEOUT_S)
            text = out.decode("utf-8", "replace").replace("\r", "").splitlines()
        except (OSError, subprocess.TimeoutExpired) as e:
            if process is not None:
                process.kill()
            text = ["gsensor-service.exe --help did not answer: %s" % e]
        # The options are the command line's; after ":" only the commands count.
        first = next((i for i, line in enumerate(text) if line.startswith("Commands")), 0)
        self.help = text[first:] or ["gsensor-service.exe --help said nothing"]
        return self.help

    # -----------------------------------------------------------------------------------------
    # The end

    def request_quit(self):
        if self.closing is not None:
            # A second request does not wait for the viewer any more.
            self.forced = True
            return
        self.stop_player()
        self.closing = Closing(self.session, answers=lambda: not self.answers_boxes(),
                               on_box=self.box_of_closing)
        self.status = "closing the viewer..."

    def box_of_closing(self, _hwnd, caption, text, answered):
        if answered:
            self.session.note("the closing viewer shows a box: %s: %s; answering it" % (caption, box_text(text)))

    def follow_close(self, frame):
        if self.forced:
            self.ended = "quit"
            return
        result = self.closing.step(frame)
        if result == "closed":
            self.ended = "quit"
        elif result == "late":
            self.ended = "the viewer did not close within %d s" % self.closing.timeout

    def finish(self, why=None):
        """What a run leaves once its front-end is done: the player and the feed stopped, the
        recording saved (its text in status, or None when none was going)."""
        self.stop_player()
        self.stop_live(quiet=True)
        if self.recorder is not None:
            self.stop_recording(why or "the run ended here")
            return self.status
        return None

    def close_timeout(self):
        """How long the session's own close may wait for the viewer: none once forced."""
        return 0 if self.forced else self.closing.timeout if self.closing is not None else Closing.TIMEOUT_S
