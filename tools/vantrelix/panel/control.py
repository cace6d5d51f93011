"""The panel's side of the controller (controller/): the page's requests, once the page's verbs
have checked them, become the controller's actions; the controller's state goes to the page;
the run is followed on the panel's event loop. It knows nothing of HTTP: what it shows goes to
its front (the server), which tells it whether a page is open and pictures the viewer's window."""

import asyncio
import os
import secrets
import sys
import time
import traceback

from ..controller import Controller
from .. import trace_options
from ..session import PrefixBusy, Session, SessionError, shown_path
from ..shared_files import at_end
from . import say

START_TIMEOUT_S = 60
# The page's words for what the controller names the user's keys by.
HINTS = {"restart": "Start the service starts it again", "record-stop": "Record stops it",
         "pause": "pause it", "live-stop": "live stop ends it"}
MESSAGES_SHOWN = 10
RECORDINGS_OFFERED = 4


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


class Panel:
    """The viewer's session driven for the pages: args as ./vantrelix panel's command line gives
    them; front: what shows it (set by the server)."""

    def __init__(self, args):
        self.args = args
        self.session = Session(args.bin, args.prefix, args.logs, display=None, xvfb_base=args.xvfb_base)
        self.front = Front()            # what shows the panel (the server), set by it
        phone = args.phone
        # A scenario's start lines are played as they come: the service starts without them.
        play = (("trace", args.trace, getattr(args, "trace_words", []), trace_options.timing(args)) if args.trace else
                ("scenario", os.path.abspath(args.scenario)) if args.scenario else phone)
        self.controller = Controller(
            self.session, args.recordings, play=play, demo=play is None, save=args.save, tool="panel",
            invert=getattr(args, "invert", False),
            hints=HINTS, announce=say,
            # A box of the closing waits for the page's OK; with no page open nobody can answer
            # it, so the panel does.
            answers_boxes=lambda: self.front.pages_open())
        self.loop = None
        self.frame_event = None
        self.state_sent = None
        self.started = time.monotonic()
        self.recorded = []              # downloads offered: {id, name}
        self.files = {}                 # download id -> path
        self.offered = 0                # the controller's recordings offered so far
        self.failed = False             # the controller failed: the run ends, as a failure

    @property
    def quitting(self):
        return self.controller.closing is not None

    def message(self, text, error=False):
        self.controller.say(text, error)

    # -----------------------------------------------------------------------------------------
    # The page's requests, each checked by the page's verbs before it comes here: each one of
    # the controller's actions

    def act(self, name, /, **args):
        refusal = self.controller.do(name, **args)
        if refusal:
            self.message(refusal, error=True)

    def pose_named(self, name):
        self.act("pose", name=name)

    def want_gravity(self, g):
        self.act("gravity", g=list(g))

    def tilt(self, axis, deg):
        self.act("tilt", axis=axis, deg=deg)

    def turn(self, deg):
        self.act("turn", deg=deg)

    def wheel(self, way):
        self.act("wheel", way=way)

    def touch(self, area):
        self.act("touch", area=area)

    def shake(self):
        self.act("shake")

    def set_demo(self, on=None):
        self.act("demo", on=on)

    def typed(self, line):
        self.act("command", line=line)

    def ok(self):
        self.act("ok")

    def record(self):
        self.act("record")

    def play_file(self, path, name, kind, words, timing):
        self.act("play", path=path, kind=kind, name=name, words=words,
                 speed=timing.get("speed", 1.0), loop=timing.get("loop", False))

    def stop_playing(self):
        self.act("stop-play")

    def restart_service(self):
        # Starting the service waits for its ready: not on the loop the pages are served from.
        self.loop.run_in_executor(None, self.act, "service")

    def request_quit(self):
        self.act("quit")
        self.wake()

    # -----------------------------------------------------------------------------------------
    # The state the page shows

    def state(self):
        c = self.controller
        s = self.session
        f = s.frame
        nav = f.nav
        recorder = c.recorder
        viewer = ("up" if f.dialog is not None else
                  "closed" if f.exit_code is not None or (s.viewer is not None and not s.viewer_running())
                  else "starting")
        return {
            "type": "state",
            "t": round(time.monotonic() - self.started, 3),
            "caption": f.caption,
            "rows": [[label, text] for _cid, label, text in f.rows] if f.dialog is not None else [],
            "boxes": [[caption, text] for _hwnd, caption, text in f.boxes],
            "viewer": viewer,
            "service": {"running": s.service_running(), "demo": c.demo,
                        "trace": s.handset_state.get("trace", "none"), "wheel": bool(nav and nav[0])},
            "reading": list(f.reading[:3]) if f.reading is not None else None,
            "playing": c.playing_state(),
            "recording": ({"file": os.path.basename(recorder.path), "seconds": round(recorder.seconds(), 1)}
                          if recorder is not None else None),
            "recorded": self.recorded[-RECORDINGS_OFFERED:],
            "live": c.live_status(),
            "live_codes": self.live_codes(c.live_addresses()),
            "status": c.status,
            "messages": [[n, text, err] for n, text, err in list(c.messages)[-MESSAGES_SHOWN:]],
            "quitting": self.quitting,
            "display": s.display,
        }

    def live_codes(self, addresses):
        """[address, its QR code as an SVG data: URI] for each address the phone may open, made
        once per address."""
        if not addresses:
            return []
        if getattr(self, "_codes", None) is None or set(self._codes) != set(addresses):
            from ..live import qr
            self._codes = {a: qr.svg_data_uri(a) for a in addresses}
        return [[a, self._codes[a]] for a in addresses]

    def offer_recordings(self):
        """Each recording the controller has saved (its scenario and its watch log) offered for
        download."""
        for paths in self.controller.recorded[self.offered:]:
            for path in paths:
                file_id = secrets.token_urlsafe(9)
                self.files[file_id] = path
                self.recorded.append({"id": file_id, "name": os.path.basename(path)})
        self.offered = len(self.controller.recorded)
        del self.recorded[:-RECORDINGS_OFFERED]
        for file_id in [k for k in self.files if not any(r["id"] == k for r in self.recorded)]:
            del self.files[file_id]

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
        """Runs on every probe frame: the controller's look, the page's state. A fault of the
        controller's ends the run, in order, saying what it was."""
        c = self.controller
        while c.ended is None:
            try:
                await asyncio.wait_for(self.frame_event.wait(), 0.25)
            except asyncio.TimeoutError:
                pass
            self.frame_event.clear()
            f = self.session.frame
            if f.xid:
                self.front.window(f.xid if f.dialog is not None else 0)
            try:
                c.tick()
                self.offer_recordings()
                self.publish()
            except Exception:
                traceback.print_exc()
                self.failed = True
                c.ended = "the panel's controller failed (above); the viewer is ended"
                c.forced = True

    def publish(self):
        state = self.state()
        # The page moves a play's clock on by itself: a new report is news, its age is not.
        compare = dict(state, t=None, playing=None if state["playing"] is None else dict(
            state["playing"], age=None),
            recording=None if state["recording"] is None else int(state["recording"]["seconds"]))
        if compare != self.state_sent:
            self.state_sent = compare
            self.front.publish(state)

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
        c = self.controller
        self.session.on_frame = self.on_frame
        follower = asyncio.ensure_future(self.follow())
        rc = 0
        abnormal = None
        try:
            try:
                await self.loop.run_in_executor(None, self.session.start, c.demo_at_start)
            except PrefixBusy as e:
                say(str(e))
                rc = 1
                return rc
            say("the viewer is on virtual display %s (logs in %s)" % (self.session.display, shown_path(self.args.logs)))
            self.front.session_up(self.session.display)
            while c.ended is None:
                await asyncio.sleep(0.1)
                # A viewer that shows a box at its start (a fault) stays, for the page to show;
                # one that never shows a window ends the panel.
                f = self.session.frame
                if (f.dialog is None and not f.boxes and not self.quitting
                        and time.monotonic() - self.started > START_TIMEOUT_S):
                    c.ended = "the viewer's window did not come up within %d s" % START_TIMEOUT_S
                    rc = 1
        except SessionError as e:
            say(str(e))
            rc = 1
        finally:
            try:
                await self.loop.run_in_executor(None, c.finish, "the panel stopped here")
            except Exception:
                # Whatever the controller did, the session still ends in order.
                traceback.print_exc()
                self.failed = True
            abnormal = self.session.viewer_abnormal_end()
            self.front.stopping()
            c.ended = c.ended or "stopping"
            self.frame_event.set()
            await follower
            await self.loop.run_in_executor(None, lambda: self.session.stop(close_timeout=c.close_timeout()))
            if not self.failed:
                self.offer_recordings()
                self.publish()
        if self.failed:
            rc = 1
        if abnormal:
            say("the viewer ended abnormally: %s" % abnormal)
            rc = 1
        elif c.ended not in ("quit", "stopping"):
            say(c.ended)
        if self.session.shared_changed:
            print(at_end(self.session.shared_changed), file=sys.stderr, flush=True)
            rc = 1
        say("stopped (logs in %s)" % shown_path(self.args.logs))
        return rc
