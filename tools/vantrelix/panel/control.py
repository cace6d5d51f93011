"""The panel's controller: the viewer's session driven from the page's requests (each an action
the page's verbs have checked), the state the page shows, playing and recording, and the quit.
It knows nothing of HTTP: what it shows goes to its front (the server), which tells it whether a
page is open and pictures the viewer's window."""

import asyncio
import csv
import os
import secrets
import sys
import threading
import time

from ..session import ROWS, PrefixBusy, Scenario, SessionError, Session, cut, shown_path
from ..mirror import (POSE_GRAVITY, Driver, Pending, Player, Recorder, fresh_path,
                      nudged_gravity, recording_header, rounded, turned_gravity)
from .. import live
from ..shared_files import at_end
from . import say

GRAVITY_PER_S = 20
START_TIMEOUT_S = 60
CLOSE_TIMEOUT_S = 10
CLOSE_LIMIT_S = 30
MESSAGES_KEPT = 50


class Front:
    """What the controller asks of what shows it; this one shows nothing (a test's, or none)."""

    def publish(self, state):
        """The state for every open page; must not block."""

    def pages_open(self):
        return False

    def window(self, xid):
        """The viewer's window to picture (0: none)."""

    def session_up(self, display):
        """The viewer's display is up."""

    def stopping(self):
        """The panel is stopping: no more pictures."""


class Panel(Driver):
    """The viewer's session driven for the pages: args as ./vantrelix panel's command line gives
    them; front: what shows it (set by the server)."""

    def __init__(self, args):
        self.args = args
        self.session = Session(args.bin, args.prefix, args.logs, display=None, xvfb_base=args.xvfb_base)
        self.front = Front()            # what shows the panel (the server), set by it
        self.loop = None
        self.frame_event = None
        self.pending = {}
        self.messages = []              # (n, text, error)
        self.message_count = 0
        self.state_sent = None
        self.status = "starting the viewer..."
        self.started = time.monotonic()
        self.ready = False
        self.pose = None
        self.live_phone = (("phyphox", args.phyphox) if args.phyphox else
                          ("listen", args.listen) if args.listen else None)
        self.live = None                # the phone's live feed, on this loop, once started
        self.live_condition = None
        self.demo = args.trace is None and args.scenario is None and self.live_phone is None
        self.demo_at_start = self.demo
        self.trace_state = None
        self.playing = None             # what plays: {kind, name, speed, loop, sent} of a trace,
                                        # {kind, name, total, started} of a scenario
        self.player = None
        self.recorder = None
        self.record_csv = None          # (file, path, csv writer) of the rows while recording
        self.record_last = None         # the last frame written to it
        self.recorded = []              # downloads offered: {id, name, path}
        self.files = {}                 # download id -> path
        self.lasting = {}
        self.gravity_wanted = None
        self.gravity_sent_at = 0.0
        self.gravity_task = None
        self.quitting = False
        self.forced = False
        self.close_sent = False
        self.close_deadline = None
        self.close_limit = None
        self.answered_boxes = set()
        self.ended = None
        self.done = None
        self.service_gone = False
        self.notes_shown = 0
        self.state_seen = {}
        self.lock = threading.RLock()

    # -----------------------------------------------------------------------------------------
    # Messages to the page

    def message(self, text, error=False):
        self.message_count += 1
        self.messages.append((self.message_count, text, error))
        del self.messages[:-MESSAGES_KEPT]
        self.status = text

    def state(self):
        s = self.session
        f = s.frame
        service = s.service_running()
        nav = f.nav
        playing = self.playing_state()
        boxes = [[caption, text] for _hwnd, caption, text in f.boxes]
        viewer = ("up" if f.dialog is not None else
                  "closed" if f.exit_code is not None or (s.viewer is not None and not s.viewer_running())
                  else "starting")
        return {
            "type": "state",
            "t": round(time.monotonic() - self.started, 3),
            "caption": f.caption,
            "rows": [[label, text] for _cid, label, text in f.rows] if f.dialog is not None else [],
            "boxes": boxes,
            "viewer": viewer,
            "service": {"running": service, "demo": self.demo, "trace": s.handset_state.get("trace", "none"),
                        "wheel": bool(nav and nav[0])},
            "reading": list(f.reading[:3]) if f.reading is not None else None,
            "playing": playing,
            "recording": ({"file": os.path.basename(self.recorder.path), "seconds": round(self.recorder.seconds(), 1)}
                          if self.recorder is not None else None),
            "recorded": self.recorded[-4:],
            "live": self.live.status() if self.live is not None else None,
            "status": self.status,
            "messages": [[n, text, err] for n, text, err in self.messages[-10:]],
            "quitting": self.quitting,
            "display": s.display,
        }

    def playing_state(self):
        """What plays, for the page: its position `at` seconds `age` seconds ago, moving on at
        `speed` up to `total` (None when not known); `at` None until a trace's first report."""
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
            if reported is not None and seen >= p["sent"]:
                (at, total), age = reported, now - seen
            speed = p["speed"]
        return {"kind": p["kind"], "name": p["name"], "at": at, "age": age, "total": total,
                "speed": speed, "loop": p.get("loop", False)}

    def on_frame(self, _frame):
        # On the probe reader's thread, with the session's lock held: only a wake-up.
        loop = self.loop
        if loop is not None:
            loop.call_soon_threadsafe(self.frame_event.set)

    def wake(self):
        """Something the page asked for may have changed the state."""
        if self.frame_event is not None:
            self.frame_event.set()

    # -----------------------------------------------------------------------------------------
    # Following the session

    async def follow(self):
        """Runs on every probe frame: the page's state, the answers to the page's commands, the
        service's state and notes, the quit."""
        s = self.session
        while self.done is None:
            try:
                await asyncio.wait_for(self.frame_event.wait(), 0.25)
            except asyncio.TimeoutError:
                pass
            self.frame_event.clear()
            f = s.frame
            if f.xid:
                self.front.window(f.xid if f.dialog is not None else 0)
            if self.recorder is not None and self.record_csv is not None and f.dialog is not None:
                self._record_row(f)
            if not self.ready and f.ready():
                self.ready = True
                self.message("ready: the viewer is connected to the simulated handset")
                self._start_playing_at_start()
            self.follow_service()
            self.settle_answers()
            self.player_status()
            if self.quitting:
                self.follow_quit()
            elif s.viewer is not None and not s.viewer_running() and self.done is None:
                self.ended = "the viewer has closed"
                self.done = "ended"
            state = self.state()
            # The page moves a play's clock on by itself: a new report is news, its age is not.
            compare = dict(state, t=None, playing=None if state["playing"] is None else dict(
                state["playing"], age=None),
                recording=None if state["recording"] is None else int(state["recording"]["seconds"]))
            if compare != self.state_sent:
                self.state_sent = compare
                self.front.publish(state)

    def follow_service(self):
        s = self.session
        playing = self.follow_state()
        if self.trace_state == "playing" and not playing:
            if self.playing is not None and self.playing["kind"] == "trace":
                self.playing = None
            if s.service_running():
                self.message("the trace has ended: the handset holds its last sample")
        self.trace_state = self.state_seen.get("trace")      # as follow_state took it
        if s.notes_seen > self.notes_shown:
            for n, text in s.service_notes:
                if n > self.notes_shown:
                    self.message("handset: " + cut(text), error=True)
            self.notes_shown = s.notes_seen
        if self.follow_service_end() is not None:
            self.message("the handset's service has ended (Start the service starts it again)", error=True)

    def settle_answers(self):
        with self.lock:
            for p, text in self.answered():
                if text is None:
                    if p.where is None and p.what:
                        self.status = p.what
                    continue
                if p.where is not None:
                    self.message("%s: %s" % (p.where, text), error=True)
                elif p.typed:
                    self.message(text, error=True)
                else:
                    self.message("%s: %s" % (p.what, text), error=True)
                if self.playing is not None and p.what.startswith("playing ") and self.playing["kind"] == "trace":
                    self.playing = None
            if self.recorder is not None:
                self.recorder.settle(self.session.acks)

    # -----------------------------------------------------------------------------------------
    # Driving

    def refused(self, text):
        self.message(text, error=True)

    def current_gravity(self):
        if self.pose is not None:
            return self.pose
        reading = self.session.frame.reading
        if reading is not None:
            return tuple(float(t) for t in reading[:3])
        return (0.0, 0.0, -1000.0)

    def want_gravity(self, g):
        """The model's gravity, sent at most GRAVITY_PER_S a second: the newest wins."""
        self.pose = tuple(float(c) for c in g)
        self.gravity_wanted = rounded(g)
        if self.gravity_task is None or self.gravity_task.done():
            self.gravity_task = asyncio.ensure_future(self._send_gravity())

    async def _send_gravity(self):
        while self.gravity_wanted is not None:
            wait = self.gravity_sent_at + 1.0 / GRAVITY_PER_S - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            g, self.gravity_wanted = self.gravity_wanted, None
            self.gravity_sent_at = time.monotonic()
            line = "gravity %d %d %d" % g
            self.command(line, "turned by the mouse: " + line)

    # -----------------------------------------------------------------------------------------
    # The page's actions, each checked by the page's verbs before it comes here

    def pose_named(self, name):
        self.pose = tuple(float(c) for c in POSE_GRAVITY[name])
        self.command("pose " + name, "pose " + name)

    def tilt(self, axis, deg):
        self.want_gravity(nudged_gravity(self.current_gravity(), axis, deg))

    def turn(self, deg):
        self.want_gravity(turned_gravity(self.current_gravity(), deg))

    def wheel(self, way):
        self.command("gesture " + way, "wheel turned " + ("clockwise" if way == "cw" else "counter-clockwise"))

    def touch(self, area):
        self.command("touch " + area, "touched " + area)

    def shake(self):
        self.command("shake", "shaken")

    def set_demo(self, on=None):
        """on: True, False, or None to turn it the other way."""
        on = (not self.demo) if on is None else on
        self.command("demo " + ("on" if on else "off"), "demo motion " + ("resumed" if on else "paused"))

    def typed(self, line):
        """A typed command line, already one line of printable text."""
        verb = line.split()[0]
        self.pose = None
        record = verb not in ("wait", "sync", "quit")
        if self.send(line, Pending(cut(line), typed=True, line=line), record):
            self.status = cut(line) + " ..."

    def ok(self):
        """The OK of the box the viewer shows, if it shows one."""
        if self.session.frame.boxes:
            self.answered_boxes.add(self.session.frame.boxes[0][0])
            self.session.probe_command("answer")
            self.status = "answered the box"

    def record(self):
        if self.recorder is None:
            self.start_recording()
        else:
            self.stop_recording()

    def restart_service(self):
        asyncio.ensure_future(self.start_service())



    async def start_service(self):
        if self.session.service_running():
            self.message("the handset's service is running")
            return
        try:
            await self.loop.run_in_executor(None, self.session.start_service, self.demo_at_start)
        except SessionError as e:
            self.message(str(e), error=True)
            return
        self.service_gone = False
        self.pose = None
        self.lasting = {}
        self.demo = self.demo_at_start
        self.message("the handset's service started again; the viewer finds it within a few seconds")

    # -----------------------------------------------------------------------------------------
    # Playing

    def _start_playing_at_start(self):
        a = self.args
        if self.live_phone is not None:
            asyncio.ensure_future(self.start_live())
        elif a.trace:
            self.play_file(os.path.abspath(a.trace), shown_path(a.trace), "trace", [], {"speed": 1.0, "loop": False})
        elif a.scenario:
            self.play_file(os.path.abspath(a.scenario), shown_path(a.scenario), "scenario", [], {})

    async def start_live(self):
        """The phone's feed on the panel's own event loop (tools/vantrelix/live.py): its samples go to the
        service as they come."""
        try:
            source = live.session_source(self.live_phone, self.session, self.args.save)
            await source.start()
        except live.LiveError as e:
            self.message("no live feed: %s" % e, error=True)
            say("no live feed: %s" % e)
            return
        if self.done is not None:
            await source.stop()
            return
        self.live = source
        if self.live_phone[0] == "listen":
            text = "listening for Sensor Logger's HTTP Push%s: point the app at %s" % (
                " on every interface" if source.host is None else "", " or ".join(source.listening))
        else:
            text = "polling phyphox at %s" % self.live_phone[1]
        self.message(text)
        say(text)

    async def stop_live(self):
        if self.live is not None:
            source, self.live = self.live, None
            last = source.status()
            await source.stop()
            say("live feed: %s; stopped after %d samples" % (last, source.feed.applied))

    def play_file(self, path, name, kind, words, timing):
        self.stop_playing(quiet=True)
        if kind == "scenario":
            try:
                scenario = Scenario(path, name)
            except SessionError as e:
                self.message(str(e), error=True)
                return
            self.playing = {"kind": "scenario", "name": name, "total": scenario.wait_s(),
                            "started": time.monotonic()}
            self.player = Player(self, scenario, start_given=False)
            self.player.start()
            self.message("playing the scenario %s" % name)
            return
        try:
            line = self.session.trace_command(path, words)
        except SessionError as e:
            self.message(str(e), error=True)
            return
        # Its elapsed and total time are the service's, from the reports read after this.
        self.playing = {"kind": "trace", "name": name, "speed": timing["speed"], "loop": timing["loop"],
                        "sent": time.monotonic()}
        self.pose = None
        if self.send(line, Pending("playing %s" % name, typed=True, line=line)):
            self.message("playing the recording %s" % name)

    def stop_player(self):
        if self.player is not None:
            self.player.stop.set()

    def stop_playing(self, quiet=False):
        if self.player is not None and self.player.is_alive():
            self.stop_player()
            if not quiet:
                self.message("stopped the scenario %s" % self.playing["name"])
            self.player = None
            self.playing = None
        elif self.playing is not None and self.playing["kind"] == "trace":
            self.command("trace stop", "stopped the recording %s" % self.playing["name"])
            self.playing = None
        elif not quiet:
            self.message("nothing plays")

    def player_status(self):
        p = self.player
        if p is None or p.is_alive():
            return
        if p.done and any(q.where for q in self.pending.values()):
            return
        self.player = None
        if p.done and self.playing is not None and self.playing["kind"] == "scenario":
            self.message("played %s" % self.playing["name"])
            self.playing = None

    # -----------------------------------------------------------------------------------------
    # Recording

    def start_recording(self):
        try:
            os.makedirs(self.args.recordings, exist_ok=True)
        except OSError as e:
            self.message("cannot record to %s: %s" % (shown_path(self.args.recordings), e.strerror), error=True)
            return
        path = fresh_path(self.args.recordings, "recording", ".scenario")
        header = recording_header(
            ["# Recorded by ./vantrelix panel on %s; plays back with ./vantrelix shot OUT.png FILE"
             % time.strftime("%Y-%m-%d %H:%M:%S"),
             "# or ./vantrelix run --scenario FILE.",
             "# The handset as it stood when the recording began:"],
            self.lasting, self.session.frame.reading, self.trace_state == "playing", self.demo, "pause it")
        try:
            self.recorder = Recorder(path, header)
            csv_path = path[:-len(".scenario")] + ".csv"
            self.record_csv = (open(csv_path, "w", newline="", encoding="utf-8"), csv_path, None)
            writer = csv.writer(self.record_csv[0])
            writer.writerow(["time"] + [label for _cid, label in ROWS])
            self.record_csv = (self.record_csv[0], csv_path, writer)
        except OSError as e:
            self.recorder = None
            self.message("cannot record to %s: %s" % (shown_path(path), e.strerror), error=True)
            return
        self.record_last = None
        self.message("recording to %s" % shown_path(path))

    def _record_row(self, f):
        key = (f.seq, f.ms)
        if key == self.record_last:
            return
        self.record_last = key
        texts = dict((cid, text) for cid, _label, text in f.rows)
        self.record_csv[2].writerow(["%.3f" % self.recorder.seconds()] + [texts.get(cid, "") for cid, _l in ROWS])

    def stop_recording(self, why=None):
        recorder = self.end_recorder(why)
        if recorder is None:
            return
        handle, csv_path, _writer = self.record_csv
        handle.close()
        self.record_csv = None
        for path in (recorder.path, csv_path):
            file_id = secrets.token_urlsafe(9)
            self.files[file_id] = path
            self.recorded.append({"id": file_id, "name": os.path.basename(path)})
        self.message("recording saved: %s and its CSV (%d commands, %.0f s)" % (
            shown_path(recorder.path), recorder.count, recorder.seconds()))

    # -----------------------------------------------------------------------------------------
    # The end

    def request_quit(self):
        if self.quitting:
            self.forced = True
            return
        self.quitting = True
        self.stop_player()
        if self.recorder is not None:
            self.stop_recording("the panel stopped here")
        self.close_deadline = time.monotonic() + CLOSE_TIMEOUT_S
        self.close_limit = time.monotonic() + CLOSE_LIMIT_S
        self.status = "closing the viewer..."
        self.frame_event.set()

    def follow_quit(self):
        s = self.session
        f = s.frame
        if self.forced:
            self.done = "quit"
            return
        if not self.close_sent and f.dialog is not None:
            self.close_sent = True
            s.close_viewer()
        if not s.viewer_running() or f.exit_code is not None or s.viewer is None:
            self.done = "quit"
            return
        now = time.monotonic()
        if f.boxes:
            # A box of the closing waits for the page's OK; with no page open nobody can answer
            # it, so the panel does.
            hwnd = f.boxes[0][0]
            if not self.front.pages_open() and hwnd not in self.answered_boxes:
                self.answered_boxes.add(hwnd)
                s.probe_command("answer")
            self.close_deadline = now + CLOSE_TIMEOUT_S
        if now > self.close_deadline or now > self.close_limit:
            self.ended = "the viewer did not close within %d s" % CLOSE_TIMEOUT_S
            self.done = "quit"

    # -----------------------------------------------------------------------------------------
    # Run

    def prepare(self):
        """On the event loop the panel runs on, before anything may wake it or ask it to quit."""
        self.loop = asyncio.get_running_loop()
        self.frame_event = asyncio.Event()

    async def run(self):
        """The session from its start to its end: the viewer up, followed until it closes or the
        panel is asked to quit, then everything stopped. Its exit status."""
        if self.loop is None:
            self.prepare()
        self.session.on_frame = self.on_frame
        follower = asyncio.ensure_future(self.follow())
        rc = 0
        abnormal = None
        try:
            try:
                await self.loop.run_in_executor(None, self.session.start, self.demo_at_start)
            except PrefixBusy as e:
                say(str(e))
                rc = 1
                return rc
            say("the viewer is on virtual display %s (logs in %s)" % (self.session.display, shown_path(self.args.logs)))
            self.front.session_up(self.session.display)
            while self.done is None:
                if self.quitting and not self.ready and self.session.frame.dialog is None \
                        and not self.session.viewer_running():
                    break
                await asyncio.sleep(0.1)
                # A viewer that shows a box at its start (a fault) stays, for the page to show;
                # one that never shows a window ends the panel.
                f = self.session.frame
                if (f.dialog is None and not f.boxes and not self.quitting
                        and time.monotonic() - self.started > START_TIMEOUT_S):
                    self.ended = "the viewer's window did not come up within %d s" % START_TIMEOUT_S
                    rc = 1
                    break
        except SessionError as e:
            say(str(e))
            rc = 1
        finally:
            self.stop_player()
            if self.recorder is not None:
                self.stop_recording("the panel stopped here")
            abnormal = self.session.viewer_abnormal_end()
            self.front.stopping()
            self.done = self.done or "stopping"
            self.frame_event.set()
            await self.stop_live()
            await self.loop.run_in_executor(None, lambda: self.session.stop(
                close_timeout=0 if self.forced else CLOSE_TIMEOUT_S))
            await follower
        if abnormal:
            say("the viewer ended abnormally: %s" % abnormal)
            rc = 1
        elif self.ended:
            say(self.ended)
        if self.session.shared_changed:
            print(at_end(self.session.shared_changed), file=sys.stderr, flush=True)
            rc = 1
        say("stopped (logs in %s)" % shown_path(self.args.logs))
        return rc
