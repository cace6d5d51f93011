#!/usr/bin/env python3
"""The work of ./vantrelix panel: the viewer with the simulated handset on a virtual display, and
a page in the browser that shows the real window's pixels and its rows, turns a 3D handset with
the mouse, charts the readings, plays a dropped recording and answers the viewer's boxes.

usage: panel.py --bin DIR --prefix DIR --logs DIR --recordings DIR --uploads DIR
                [--port N] [--bind ADDR] [--xvfb-base N]
                [--trace FILE | --scenario FILE | --phyphox URL | --listen [ADDR:]PORT] [--save F.csv]

The server is aiohttp (HTTP and the WebSocket on one port). It binds 127.0.0.1 unless told
otherwise; every request carries the run's token (the printed address, then a cookie), and its
Host and Origin must be the panel's own, so that no other site open in the browser can drive the
handset.
"""

import argparse
import asyncio
import csv
import hmac
import io
import ipaddress
import json
import os
import re
import secrets
import select
import signal
import socket
import struct
import sys
import threading
import time

# The tools run from the source tree, which keeps no compiled copies.
sys.dont_write_bytecode = True
from ..session import (ROWS, PrefixBusy, Scenario, Session, SessionError,  # noqa: E402
                               cut, shown_path)
from ..mirror import (POSES, POSE_GRAVITY, Driver, Pending, Player, Recorder, fresh_path,  # noqa: E402
                    nudged_gravity, recording_header, rounded, turned_gravity)
from .. import live  # noqa: E402
from ..shared_files import at_end  # noqa: E402

from aiohttp import WSMsgType, web  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE_DIR = os.path.join(HERE, "static")
# Debian's builds of the two libraries the page uses (libjs-three, libjs-chart.js); a setting
# names others.
LIBRARIES = {
    "three.min.js": os.environ.get("VANTRELIX_THREE_JS", "/usr/share/javascript/three/three.min.js"),
    "chart.min.js": os.environ.get("VANTRELIX_CHART_JS", "/usr/share/javascript/chart.js/chart.min.js"),
}
PAGE_FILES = {"index.html": "text/html", "panel.js": "application/javascript", "panel.css": "text/css"}
# The viewer's own icon is the page's.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
ICON = os.path.join(ROOT, "resources", "vantrelix.ico")

UPLOAD_LIMIT = 64 * 1024 * 1024
PICTURES_PER_S = 10
# The viewer redraws its rows one after the other: a picture is taken once the window has had no
# change for SETTLE_S (but no later than SETTLE_LIMIT_S after the first), so that one poll's
# rows go in one picture, not half in this one and the rest a period later.
SETTLE_S = 0.008
SETTLE_LIMIT_S = 0.03
# The period is kept between the changes pictured, not between the pictures: the viewer's 100 ms
# poll comes a little early or late, and a period kept from the picture, which comes a few ms
# after its change, would fall behind a little more with every poll until a picture lagged its
# change by a whole period. So a poll PERIOD_SLACK_S early still gets its own picture, and a
# change between two polls (an event row) waits up to HOLD_S past the next poll's time and goes
# in that poll's picture: one picture a poll.
PERIOD_SLACK_S = 0.005
HOLD_S = 0.02
GRAVITY_PER_S = 20
START_TIMEOUT_S = 60
CLOSE_TIMEOUT_S = 10
CLOSE_LIMIT_S = 30
LINE_LIMIT = 1000           # a typed command's length; the service takes longer lines, a page needs none
MESSAGES_KEPT = 50
STATS_KEPT = 2000

TOUCH_AREAS = ("left", "right", "wheel", "centre")
TRACE_UNITS = ("g", "mg", "m/s2")
TIME_UNITS = ("s", "ms")
CSP = ("default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
       "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'")


def say(text):
    print("vantrelix: " + text, flush=True)


# ---------------------------------------------------------------------------------------------
# The window's pixels


class Pictures(threading.Thread):
    """Reads the viewer's X window from the virtual display: a picture for each change of its
    pixels, at most PICTURES_PER_S a second, none while it stands still. The X server tells of
    each change (the DAMAGE extension), so a still window costs nothing; without the extension
    the window is read PICTURES_PER_S times a second and only a change is passed on."""

    def __init__(self, display_name, deliver):
        super().__init__(daemon=True)
        self.display_name = display_name
        self.deliver = deliver          # called (seq, png bytes, time of the change) on this thread
        self.xid = 0
        self.wanted = threading.Event()  # a new window to follow, or the end
        self.stopping = False
        self.seq = 0
        self.error = None
        self.captures = 0

    def follow(self, xid):
        if xid != self.xid:
            self.xid = xid
            self.wanted.set()

    def stop(self):
        self.stopping = True
        self.wanted.set()

    def run(self):
        try:
            self._run()
        except Exception as e:    # the display went away with the session, or a bad window
            if not self.stopping:
                self.error = "%s: %s" % (type(e).__name__, e)

    def _run(self):
        from Xlib import X, display, error
        from Xlib.ext import damage
        from PIL import Image

        d = display.Display(self.display_name)
        has_damage = d.has_extension("DAMAGE")
        if has_damage:
            d.damage_query_version()
        period = 1.0 / PICTURES_PER_S
        xid, window, dmg = 0, None, None
        dirty_since = last_damage = None
        last_capture = 0.0
        anchor = -1.0               # the newest change the last picture holds
        last_pixels = None

        def due_time():
            allowed = anchor + period - PERIOD_SLACK_S
            if dirty_since >= allowed:
                return max(min(last_damage + SETTLE_S, dirty_since + SETTLE_LIMIT_S), last_capture + period / 2)
            # A change between two polls waits for the next poll, due about a period after the
            # last, and goes in its picture.
            if last_damage >= allowed:
                return max(last_damage + SETTLE_S, last_capture + period / 2)
            return anchor + period + HOLD_S

        while not self.stopping:
            if self.xid != xid:
                if dmg is not None:
                    try:
                        d.damage_destroy(dmg)
                    except error.XError:
                        pass
                    dmg = None
                xid, last_pixels = self.xid, None
                window = d.create_resource_object("window", xid) if xid else None
                if window is not None and has_damage:
                    dmg = window.damage_create(damage.DamageReportRawRectangles)
                d.sync()
                dirty_since = last_damage = time.monotonic() - SETTLE_S if window is not None else None
            self.wanted.clear()
            now = time.monotonic()
            if not has_damage and window is not None and dirty_since is None:
                dirty_since = last_damage = last_capture + period - SETTLE_S
                anchor = -1.0
            timeout = max(0.0, due_time() - now) if dirty_since is not None else 1.0
            readable, _, _ = select.select([d.fileno()], [], [], timeout)
            if readable or d.pending_events():
                while d.pending_events():
                    event = d.next_event()
                    if has_damage and event.type == d.extension_event.DamageNotify:
                        last_damage = time.monotonic()
                        if dirty_since is None:
                            dirty_since = last_damage
            if self.wanted.is_set() or window is None or dirty_since is None:
                continue
            if time.monotonic() < due_time():
                continue
            if dmg is not None:
                # What is drawn from here on is news again.
                d.damage_subtract(dmg, X.NONE, X.NONE)
            changed_at, dirty_since = dirty_since, None
            last_capture = time.monotonic()
            anchor = last_damage
            try:
                geometry = window.get_geometry()
                image = window.get_image(0, 0, geometry.width, geometry.height, X.ZPixmap, 0xFFFFFFFF)
            except (error.BadDrawable, error.BadWindow, error.BadMatch):
                # Gone or not mapped (a closing viewer): the next window, if any, comes by follow.
                window = None
                continue
            self.captures += 1
            pixels = (geometry.width, geometry.height, image.data)
            if pixels == last_pixels:
                continue
            last_pixels = pixels
            picture = Image.frombytes("RGB", (geometry.width, geometry.height), image.data, "raw", "BGRX")
            out = io.BytesIO()
            picture.save(out, "PNG", compress_level=1)
            self.seq += 1
            self.deliver(self.seq, out.getvalue(), changed_at)


# ---------------------------------------------------------------------------------------------
# Recordings


def trace_options(options):
    """The trace command's options from the page's choices, each checked; raises ValueError."""
    out = []
    options = options or {}
    if not isinstance(options, dict):
        raise ValueError("the options are not a set of choices")

    def number(name, low, high):
        value = options.get(name)
        if value in (None, ""):
            return None
        try:
            value = float(value)
        except (TypeError, ValueError):
            raise ValueError("%s is not a number" % name)
        if not (low <= value <= high):
            raise ValueError("%s is out of range (%g to %g)" % (name, low, high))
        return value

    speed = number("speed", 0.01, 1000)
    start = number("from", 0, 1e7)
    stop = number("to", 0, 1e7)
    if speed is not None and speed != 1:
        out += ["--speed", "%g" % speed]
    if start:
        out += ["--from", "%g" % start]
    if stop is not None:
        if stop <= (start or 0):
            raise ValueError("to must come after from")
        out += ["--to", "%g" % stop]
    if options.get("loop"):
        out.append("--loop")
    if options.get("units") not in (None, ""):
        if options["units"] not in TRACE_UNITS:
            raise ValueError("units must be one of %s" % ", ".join(TRACE_UNITS))
        out += ["--units", options["units"]]
    if options.get("time_units") not in (None, ""):
        if options["time_units"] not in TIME_UNITS:
            raise ValueError("time units must be one of %s" % ", ".join(TIME_UNITS))
        out += ["--time-units", options["time_units"]]
    if options.get("gravity"):
        out.append("--gravity")
    return out, {"speed": speed or 1.0, "loop": bool(options.get("loop"))}


def clean_name(name):
    """A file name from the page, for showing only: no path, no control characters, not long."""
    name = str(name or "")
    name = re.split(r"[\\/]", name)[-1]
    name = "".join(c for c in name if c >= " " and c != "\x7f")
    return cut(name, 80) or "recording"


# ---------------------------------------------------------------------------------------------
# The panel


class Panel(Driver):
    def __init__(self, args):
        self.args = args
        self.session = Session(args.bin, args.prefix, args.logs, display=None, xvfb_base=args.xvfb_base)
        self.token = secrets.token_urlsafe(24)
        self.port = None
        self.loop = None
        self.clients = set()
        self.frame_event = None
        self.pictures = None
        self.picture = None             # (seq, png) of the last picture
        self.picture_times = {}         # seq -> the time its change was seen
        # For the bench: when each picture's change was drawn by the page, and when each of the
        # page's requests came (time.monotonic(), which is the machine's one clock).
        self.stats = {"picture_latency_ms": [], "pictures": 0, "requests": [],
                      "picture_server_ms": []}
        self.pending = {}
        self.messages = []              # (n, text, error)
        self.message_count = 0
        self.state_sent = None
        self.status = "starting the viewer..."
        self.started = time.monotonic()
        self.ready = False
        self.pose = None
        self.live_phone = (("phyphox", args.phyphox) if args.phyphox else
                           ("listen", args.listen) if args.listen else
                           ("phone-page", args.phone_page) if getattr(args, "phone_page", None) else None)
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
        self.uploads = {}               # upload id -> {path, name, kind}
        self.upload_count = 0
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

    async def broadcast(self, data):
        for ws in list(self.clients):
            try:
                if isinstance(data, bytes):
                    await ws.send_bytes(data)
                else:
                    await ws.send_str(data)
            except (ConnectionError, RuntimeError):
                self.clients.discard(ws)

    def on_frame(self, _frame):
        # On the probe reader's thread, with the session's lock held: only a wake-up.
        loop = self.loop
        if loop is not None:
            loop.call_soon_threadsafe(self.frame_event.set)

    def on_picture(self, seq, png, changed_at):
        # On the pictures' thread.
        self.loop.call_soon_threadsafe(self._picture_ready, seq, png, changed_at)

    def _picture_ready(self, seq, png, changed_at):
        self.picture = (seq, png)
        self.picture_times[seq] = changed_at
        server = self.stats["picture_server_ms"]
        server.append((time.monotonic() - changed_at) * 1000)
        del server[:-STATS_KEPT]
        for old in [k for k in self.picture_times if k < seq - 50]:
            del self.picture_times[old]
        self.stats["pictures"] += 1
        asyncio.ensure_future(self.broadcast(struct.pack(">I", seq) + png))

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
            if f.xid and self.pictures is not None:
                self.pictures.follow(f.xid if f.dialog is not None else 0)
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
                await self.broadcast(json.dumps(state))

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

    def do(self, msg):
        """One of the page's commands; returns an error text for a malformed one."""
        what = msg.get("do")
        if self.quitting and what not in ("answer", "quit", "shown"):
            return "the panel is stopping"
        if what == "shown":
            seq = msg.get("seq")
            if isinstance(seq, int) and seq in self.picture_times:
                latency = (time.monotonic() - self.picture_times.pop(seq)) * 1000
                lat = self.stats["picture_latency_ms"]
                lat.append(latency)
                del lat[:-STATS_KEPT]
            return None
        if what == "pose":
            name = msg.get("name")
            if name not in POSES:
                return "no such pose"
            self.pose = tuple(float(c) for c in POSE_GRAVITY[name])
            self.command("pose " + name, "pose " + name)
        elif what == "gravity":
            g = msg.get("g")
            if (not isinstance(g, list) or len(g) != 3
                    or not all(isinstance(c, (int, float)) and abs(c) <= 32767 for c in g)):
                return "gravity takes three numbers"
            self.want_gravity(g)
        elif what == "tilt":
            axis = msg.get("axis")
            deg = msg.get("deg")
            if axis not in ([1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0]) or deg not in (1, 10):
                return "tilt takes an edge and 1 or 10 degrees"
            self.want_gravity(nudged_gravity(self.current_gravity(), axis, deg))
        elif what == "turn":
            deg = msg.get("deg")
            if deg not in (-5, -1, 1, 5):
                return "turn takes -5, -1, 1 or 5 degrees"
            self.want_gravity(turned_gravity(self.current_gravity(), deg))
        elif what == "gesture":
            way = msg.get("way")
            if way not in ("cw", "ccw"):
                return "the wheel turns cw or ccw"
            self.command("gesture " + way, "wheel turned " + ("clockwise" if way == "cw" else "counter-clockwise"))
        elif what == "touch":
            area = msg.get("area")
            if area not in TOUCH_AREAS:
                return "no such touch area"
            self.command("touch " + area, "touched " + area)
        elif what == "shake":
            self.command("shake", "shaken")
        elif what == "demo":
            on = msg.get("on")
            on = (not self.demo) if on is None else bool(on)
            self.command("demo " + ("on" if on else "off"), "demo motion " + ("resumed" if on else "paused"))
        elif what == "command":
            line = msg.get("line")
            if not isinstance(line, str) or not line.strip():
                return "an empty command"
            line = line.strip()
            if len(line) > LINE_LIMIT or any(c < " " and c != "\t" or c == "\x7f" for c in line):
                return "a command is one line of text of at most %d characters" % LINE_LIMIT
            verb = line.split()[0]
            self.pose = None
            record = verb not in ("wait", "sync", "quit")
            if self.send(line, Pending(cut(line), typed=True, line=line), record):
                self.status = cut(line) + " ..."
        elif what == "answer":
            if self.session.frame.boxes:
                self.answered_boxes.add(self.session.frame.boxes[0][0])
                self.session.probe_command("answer")
                self.status = "answered the box"
        elif what == "record":
            if self.recorder is None:
                self.start_recording()
            else:
                self.stop_recording()
        elif what == "play":
            return self.play_upload(msg.get("upload"), msg.get("options"))
        elif what == "stop":
            self.stop_playing()
        elif what == "service":
            asyncio.ensure_future(self.start_service())
        elif what == "quit":
            self.request_quit()
        else:
            return "unknown request"
        return None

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
            self.play_file(os.path.abspath(a.trace), shown_path(a.trace), "trace", a.trace_words, trace_timing(a))
        elif a.scenario:
            self.play_file(os.path.abspath(a.scenario), shown_path(a.scenario), "scenario", [], {})

    async def start_live(self):
        """The phone's feed on the panel's own event loop (tools/vantrelix/live.py): its samples go to the
        service as they come."""
        try:
            source = live.session_source(self.live_phone, self.session, self.args.save)
            if getattr(source, "runs_itself", False):
                await self.loop.run_in_executor(None, source.start)
            else:
                await source.start()
        except live.LiveError as e:
            self.message("no live feed: %s" % e, error=True)
            say("no live feed: %s" % e)
            return
        if self.done is not None:
            await self.stop_source(source)
            return
        self.live = source
        if hasattr(source, "announce"):
            lines = source.announce(sys.stdout)
            self.message(lines[0])
            say(lines[0])
            print("\n".join(lines[1:]), flush=True)
            return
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
            await self.stop_source(source)
            say("live feed: %s; stopped after %d samples" % (last, source.feed.applied))

    async def stop_source(self, source):
        if getattr(source, "runs_itself", False):
            await self.loop.run_in_executor(None, source.stop)
        else:
            await source.stop()

    def play_upload(self, upload_id, options):
        upload = self.uploads.get(upload_id) if isinstance(upload_id, str) else None
        if upload is None:
            return "no such upload"
        try:
            words, timing = trace_options(options)
        except ValueError as e:
            return "trace options: %s" % e
        self.play_file(upload["path"], upload["name"], upload["kind"], words, timing)
        return None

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
            if not self.clients and hwnd not in self.answered_boxes:
                self.answered_boxes.add(hwnd)
                s.probe_command("answer")
            self.close_deadline = now + CLOSE_TIMEOUT_S
        if now > self.close_deadline or now > self.close_limit:
            self.ended = "the viewer did not close within %d s" % CLOSE_TIMEOUT_S
            self.done = "quit"

    # -----------------------------------------------------------------------------------------
    # HTTP

    def loopback_bind(self):
        try:
            return ipaddress.ip_address(self.args.bind).is_loopback
        except ValueError:
            return self.args.bind == "localhost"

    def allowed_hosts(self):
        names = {"127.0.0.1", "localhost", "[::1]"}
        bind = self.args.bind
        if bind not in ("0.0.0.0", "::", ""):
            names.add(bind if ":" not in bind else "[%s]" % bind)
        return names

    def host_ok(self, host):
        if not host:
            return False
        m = re.fullmatch(r"(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]+):(\d+)", host)
        if not m or int(m.group(2)) != self.port:
            return False
        name = m.group(1).lower()
        if name in self.allowed_hosts():
            return True
        if self.args.bind in ("0.0.0.0", "::"):
            # Open to the network: an address of this machine typed as a number (a name could
            # be anyone's, rebound to us), or this machine's own names.
            try:
                ipaddress.ip_address(name.strip("[]"))
                return True
            except ValueError:
                return name in (socket.gethostname().lower(), socket.getfqdn().lower())
        return False

    @web.middleware
    async def guard(self, request, handler):
        host = request.headers.get("Host", "")
        if not self.host_ok(host):
            return web.Response(status=403, text="forbidden: not this panel's address\n")
        origin = request.headers.get("Origin")
        websocket = request.headers.get("Upgrade", "").lower() == "websocket"
        if origin is not None and origin != "http://" + host:
            return web.Response(status=403, text="forbidden: another site\n")
        if origin is None and (websocket or request.method not in ("GET", "HEAD")):
            return web.Response(status=403, text="forbidden: no origin\n")
        given = request.query.get("token")
        cookie = request.cookies.get(self.cookie_name())
        if not any(t and hmac.compare_digest(t, self.token) for t in (given, cookie)):
            return web.Response(status=403, text="forbidden: this panel's address has a token; use the one it printed\n")
        if given and request.path == "/":
            # The token goes into a cookie and out of the address bar.
            response = web.HTTPSeeOther("/")
        else:
            response = await handler(request)
        if given:
            response.set_cookie(self.cookie_name(), self.token, httponly=True, samesite="Strict", path="/")
        if not websocket:
            response.headers["Content-Security-Policy"] = CSP
            response.headers["X-Content-Type-Options"] = "nosniff"
            response.headers["Referrer-Policy"] = "no-referrer"
            response.headers["Cache-Control"] = "no-store"
        return response

    def cookie_name(self):
        return "vantrelix-panel-%d" % self.port

    async def page(self, request):
        name = request.match_info.get("name") or "index.html"
        if name not in PAGE_FILES:
            raise web.HTTPNotFound()
        with open(os.path.join(PAGE_DIR, name), "rb") as f:
            return web.Response(body=f.read(), content_type=PAGE_FILES[name])

    async def icon(self, request):
        return web.FileResponse(ICON, headers={"Content-Type": "image/x-icon"})

    async def library(self, request):
        path = LIBRARIES.get(request.match_info["name"])
        if path is None:
            raise web.HTTPNotFound()
        return web.FileResponse(path, headers={"Content-Type": "application/javascript"})

    async def upload(self, request):
        if request.content_length is not None and request.content_length > UPLOAD_LIMIT:
            return web.json_response({"error": "a recording is at most 64 MiB"}, status=413)
        self.upload_count += 1
        name = clean_name(request.headers.get("X-File-Name"))
        kind = "scenario" if re.search(r"\.(scenario|txt)$", name, re.I) else "trace"
        upload_id = "u%d" % self.upload_count
        os.makedirs(self.args.uploads, exist_ok=True)
        path = os.path.join(self.args.uploads, "upload-%d-%s.%s" % (
            self.upload_count, secrets.token_hex(4), "scenario" if kind == "scenario" else "csv"))
        size = 0
        try:
            with open(path, "wb") as out:
                async for chunk in request.content.iter_chunked(1 << 16):
                    size += len(chunk)
                    if size > UPLOAD_LIMIT:
                        raise ValueError
                    out.write(chunk)
        except ValueError:
            os.remove(path)
            return web.json_response({"error": "a recording is at most 64 MiB"}, status=413)
        if size == 0:
            os.remove(path)
            return web.json_response({"error": "the file is empty"}, status=400)
        # A trace's times come from the service as it plays, a scenario's once it is read.
        self.uploads[upload_id] = {"path": path, "name": name, "kind": kind}
        self.message("received %s (%d bytes)" % (name, size))
        return web.json_response({"upload": upload_id, "name": name, "kind": kind})

    async def download(self, request):
        path = self.files.get(request.match_info["id"])
        if path is None or not os.path.exists(path):
            raise web.HTTPNotFound()
        return web.FileResponse(path, headers={
            "Content-Disposition": 'attachment; filename="%s"' % os.path.basename(path),
            "Content-Type": "text/csv" if path.endswith(".csv") else "text/plain"})

    async def stats_page(self, request):
        lat = sorted(self.stats["picture_latency_ms"])
        return web.json_response({"pictures": self.stats["pictures"], "picture_latency_ms": lat,
                                  "requests": self.stats["requests"],
                                  "picture_server_ms": self.stats["picture_server_ms"],
                                  "captures": self.pictures.captures if self.pictures else 0,
                                  "pid": os.getpid()})

    async def websocket(self, request):
        ws = web.WebSocketResponse(heartbeat=20, max_msg_size=1 << 16)
        await ws.prepare(request)
        self.clients.add(ws)
        try:
            await ws.send_str(json.dumps(self.state()))
            if self.picture is not None:
                await ws.send_bytes(struct.pack(">I", self.picture[0]) + self.picture[1])
            async for msg in ws:
                if msg.type != WSMsgType.TEXT:
                    continue
                try:
                    data = json.loads(msg.data)
                    if not isinstance(data, dict):
                        raise ValueError
                except ValueError:
                    await ws.send_str(json.dumps({"type": "refused", "text": "not a request"}))
                    continue
                if data.get("do") != "shown":
                    requests = self.stats["requests"]
                    requests.append([time.monotonic(), str(data.get("do"))])
                    del requests[:-STATS_KEPT]
                error = self.do(data)
                if error:
                    await ws.send_str(json.dumps({"type": "refused", "text": error}))
                self.frame_event.set()
        finally:
            self.clients.discard(ws)
        return ws

    def app(self):
        app = web.Application(middlewares=[self.guard], client_max_size=UPLOAD_LIMIT + 1)
        app.router.add_get("/", self.page)
        app.router.add_get("/ws", self.websocket)
        app.router.add_get("/lib/{name}", self.library)
        app.router.add_post("/upload", self.upload)
        app.router.add_get("/download/{id}", self.download)
        app.router.add_get("/stats", self.stats_page)
        app.router.add_get("/favicon.ico", self.icon)
        app.router.add_get("/{name}", self.page)
        return app

    # -----------------------------------------------------------------------------------------
    # Run

    async def main(self):
        self.loop = asyncio.get_running_loop()
        self.frame_event = asyncio.Event()
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            self.loop.add_signal_handler(sig, self.request_quit)
        runner = web.AppRunner(self.app(), access_log=None, handle_signals=False)
        await runner.setup()
        site = web.TCPSite(runner, self.args.bind, self.args.port, reuse_address=False)
        try:
            await site.start()
        except OSError as e:
            await runner.cleanup()
            say("cannot serve the panel on %s port %d: %s (--port N picks another)" % (
                self.args.bind, self.args.port, e.strerror or e))
            return 1
        self.port = site._server.sockets[0].getsockname()[1]
        host = self.args.bind if self.args.bind not in ("0.0.0.0", "::") else "127.0.0.1"
        if ":" in host:
            host = "[%s]" % host
        if not self.loopback_bind():
            say("the panel is open to the network (--bind %s): anyone who can reach this machine's "
                "port %d and has the address with its token can drive the handset" % (self.args.bind, self.port))
        say("panel at http://%s:%d/?token=%s (Ctrl-C stops it)" % (host, self.port, self.token))
        self.session.on_frame = self.on_frame
        follower = asyncio.ensure_future(self.follow())
        rc = 0
        try:
            try:
                await self.loop.run_in_executor(None, self.session.start, self.demo_at_start)
            except PrefixBusy as e:
                say(str(e))
                return 1
            say("the viewer is on virtual display %s (logs in %s)" % (self.session.display, shown_path(self.args.logs)))
            self.pictures = Pictures(self.session.display, self.on_picture)
            self.pictures.start()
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
            if self.pictures is not None:
                self.pictures.stop()
            self.done = self.done or "stopping"
            self.frame_event.set()
            await self.stop_live()
            await self.loop.run_in_executor(None, lambda: self.session.stop(
                close_timeout=0 if self.forced else CLOSE_TIMEOUT_S))
            await follower
            for ws in list(self.clients):
                await ws.close()
            await runner.cleanup()
            for info in self.uploads.values():
                try:
                    os.remove(info["path"])
                except OSError:
                    pass
        if abnormal:
            say("the viewer ended abnormally: %s" % abnormal)
            rc = 1
        elif self.ended:
            say(self.ended)
        if self.pictures is not None and self.pictures.error:
            say("the window's pictures stopped: %s" % self.pictures.error)
        if self.session.shared_changed:
            print(at_end(self.session.shared_changed), file=sys.stderr, flush=True)
            rc = 1
        say("stopped (logs in %s)" % shown_path(self.args.logs))
        return rc


def trace_timing(args):
    from ..trace_options import timing
    return timing(args)


def run(args):
    """./vantrelix panel, its command line parsed and checked (vantrelix/commands/panel.py): args
    has bin, prefix, logs, recordings, uploads, port (an int), bind, xvfb_base, trace, scenario,
    phyphox, listen, save, the trace options (trace_units, ...), trace_words (their words for the
    service) and phone (("phyphox", URL), ("listen", "[ADDR:]PORT") or None)."""
    return asyncio.run(Panel(args).main())


if __name__ == "__main__":
    from ..cli import main
    sys.exit(main(["panel"] + sys.argv[1:]))
