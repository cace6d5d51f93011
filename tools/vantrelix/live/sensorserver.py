"""SensorServer (Android) streaming its accelerometer to a WebSocket client: the feed connects to
ws://PHONE:PORT/sensor/connect?type=android.sensor.accelerometer and takes one text message per
sensor event, {"values":[x,y,z],"timestamp":NS,"accuracy":N} (m/s^2 with gravity, face up z =
+9.8; nanoseconds since the phone booted).

The app closes a connection it cannot serve with a code of its own; each is told in words, and
decides whether the feed asks again (a stopped server, a dropped connection: every second) or
ends (no accelerometer, the user closing the connection in the app, a request the app refuses,
which asking again would only repeat)."""

import collections
import math
import os
import threading
import time

from .net import app_address
from .sink import Feed, Timeline, number, parse_json
from .ws_client import BINARY, CLOSE, TEXT, TIMEOUT, Failed, Refused, WebSocket

PATH = "/sensor/connect?type=android.sensor.accelerometer"
DEFAULT_PORT = 8080             # the app's own
RETRY_S = 1.0                   # a phone not serving is asked again this often
CONNECT_TIMEOUT_S = 5.0
# A ping this often, and the connection counted gone when its pong is as late: a phone that left
# the network closes nothing, and its connection would stay silent for ever.
HEARTBEAT_S = 5.0
MAX_MESSAGE = 4096              # one event is about 100 bytes; more is no message of the app's
MAX_RATE = 1000                 # events a second taken; the app's quickest is some 500
QUIET_S = 2.0                   # no event for this long while connected: said
SLOW_RATE = 20                  # the phone's own events a second under which the status says so
RATE_SPAN = 20                  # events whose phone times give the app's rate
# With GATHER_S above 0 the service is sent a line at most that often, and between lines the
# connection is not read: the events of that time come in one read, one wake-up of the feed's
# thread and one line. It costs less and shows each event later, by up to GATHER_S and by the
# phase of the lines against the viewer's poll (bench/README.md). The default is every event as
# it comes (the events of one read still go on one line); the bench measures the other through
# VANTRELIX_SENSORSERVER_GATHER_MS.
GATHER_S = float(os.environ.get("VANTRELIX_SENSORSERVER_GATHER_MS") or 0) / 1000.0
# A phone time this far behind the last one is a phone started again, not a late event.
RESTARTED_NS = 1_000_000_000

# What each close code of the app means, and whether the feed ends on it.
CLOSES = {
    4001: ("this phone has no accelerometer (the app closed the connection: 4001 sensor not found)", True),
    4002: ("the app refused the feed's request (4002 unsupported request): is it SensorServer, and up to date?", True),
    4003: ("the app refused the feed's request (4003 a parameter missing): is it SensorServer, and up to date?", True),
    4004: ("the app's server was stopped on the phone (4004 Server stopped): tap Start in SensorServer", False),
    4005: ("the connection was closed in the app on the phone (4005)", True),
    4006: ("the app refused the feed's request (4006 a bad list of sensor types)", True),
    4007: ("the app refused the feed's request (4007 a bad list of sensor types)", True),
    4008: ("the app refused the feed's request (4008 no sensor type given)", True),
}


def check_sensorserver_url(url):
    """ws://HOST:PORT as the app shows it (the ws:// may be left out, the port is the app's 8080
    when none is given); the base ws://HOST:PORT, or LiveError."""
    parts, port = app_address(url, "ws", "--sensorserver",
                              "the address SensorServer shows, like ws://192.168.1.23:8080")
    host = parts.hostname if ":" not in parts.hostname else "[%s]" % parts.hostname
    return "ws://%s:%d" % (host, port or DEFAULT_PORT)


def event_sample(data):
    """(timestamp_ns, (x, y, z)) of one of the app's text messages, or the reason it is dropped."""
    try:
        event = parse_json(data)
    except ValueError:
        return "not JSON"
    if not isinstance(event, dict) or "values" not in event:
        return "not an event"
    if "timestamp" not in event:
        return "no timestamp"
    ns = event["timestamp"]
    if not number(ns) or not math.isfinite(ns) or ns < 0:
        return "timestamp not a number"
    values = event["values"]
    if not isinstance(values, list) or len(values) != 3:
        return "not 3 values"
    return ns, values


class SensorServerSource:
    """The app's accelerometer over one WebSocket, connected again while the phone allows, each
    event applied at its own time on the phone (events that come in bursts keep their spacing)."""

    kind = "SensorServer"

    def __init__(self, url, send, save=None, flush=None, invert=False):
        self.url = check_sensorserver_url(url)
        self.feed = Feed(send, save, flush, invert=invert)
        self.feed.timeline = Timeline(unit=1e-9)
        self.thread = None
        self.stopping = threading.Event()
        self.ws = None                  # the connection, while it is made or open
        self.pending_line = False       # samples taken and not yet sent
        self.state = "connecting"      # connecting, connected, retrying, stopped-on-phone, ended, stopped
        self.problem = None            # why the phone is not serving, while it is not
        self.failing_since = None
        self.ended_why = None
        self.connected_at = None
        self.connections = 0
        self.drops = collections.Counter()     # how connections ended, other than by a stop
        self.last_ns = None
        self.phone_times = collections.deque(maxlen=RATE_SPAN)
        self.allowance = float(MAX_RATE)    # events that may come now (refilled at MAX_RATE a second)
        self.allowed_at = time.monotonic()
        self.messages = 0

    def describe(self):
        """The start line."""
        return "connecting to SensorServer at %s%s (the address the app shows once started)%s" % (
            self.url, PATH, ": the phone's axes inverted" if self.feed.invert else "")

    def head(self):
        return "SensorServer %s%s" % (self.url, " (axes inverted)" if self.feed.invert else "")

    def start(self):
        """The connection, made and made again on a thread of its own. A phone not serving yet
        is no error: it is asked every second."""
        self.feed.open_save()
        self.thread = threading.Thread(target=self.run, name="sensorserver", daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping.set()
        ws = self.ws
        if ws is not None:
            ws.abort()
        if self.thread is not None:
            self.thread.join(10)
        self.feed.end()
        self.state = "stopped"

    # -- the connection -------------------------------------------------------------------------

    def run(self):
        while not self.stopping.is_set():
            started = time.monotonic()
            self.connect_once()
            if self.state == "ended":
                return
            self.stopping.wait(max(0.0, started + RETRY_S - time.monotonic()))

    def failed(self, why, state="retrying"):
        self.problem = why
        self.state = state
        if self.failing_since is None:
            self.failing_since = time.time()

    def connect_once(self):
        heartbeat = HEARTBEAT_S
        # A read waits at most this long, so that a ping goes out and a missing pong is seen
        # in time; a stop ends a read at once (the socket shut).
        ws = WebSocket(self.url, PATH, max_message=MAX_MESSAGE, wait=min(0.5, heartbeat / 2))
        self.ws = ws
        if self.stopping.is_set():      # a stop between the check and the socket's being known
            self.ws = None
            return
        try:
            ws.connect(CONNECT_TIMEOUT_S, self.stopping)
        except Refused as e:
            self.ws = None
            ws.release()
            if self.stopping.is_set():
                return
            if e.status is not None:
                self.keep_stopped_word("%s: is the app SensorServer?" % e.why)
            else:
                self.keep_stopped_word(e.why)
            return
        self.connections += 1
        self.state = "connected"
        self.connected_at = time.monotonic()
        self.problem = None
        self.failing_since = None
        closed = None
        pinged = None
        take = self.take
        try:
            while True:
                kind, data = ws.receive()
                if kind is TEXT:
                    take(data)
                elif kind is BINARY:
                    self.feed.dropped["binary"] += 1
                elif kind is CLOSE:
                    closed = data
                    break
                if self.pending_line and not ws.ready():
                    self.flush()
                    if GATHER_S > 0:
                        # The events of the next GATHER_S wait in the kernel and come in one
                        # read: the thread wakes once for them, not once an event.
                        if self.stopping.wait(GATHER_S):
                            return
                if kind is TIMEOUT:
                    # The phone is there while anything comes from it; silent, it is asked.
                    now = time.monotonic()
                    heard = ws.last_heard
                    if pinged is not None and heard > pinged:
                        pinged = None
                    if pinged is None:
                        if now - heard >= heartbeat:
                            ws.ping()
                            pinged = now
                    elif now - pinged >= heartbeat:
                        self.dropped("the phone stopped answering (no pong within %g s)" % heartbeat)
                        return
        except Failed as e:
            if self.stopping.is_set():
                return
            if e.kind == "too big":
                self.feed.dropped["over %d bytes" % MAX_MESSAGE] += 1
                self.dropped("a message over %d bytes (the connection closed)" % MAX_MESSAGE)
            elif e.kind == "cut":
                self.dropped("the connection dropped with no close frame")
            else:
                self.dropped("the connection failed (%s)" % e.why)
            return
        finally:
            self.ws = None
            if self.pending_line:
                self.flush()
            ws.abort()
            ws.release()
        code, reason = closed
        words, ends = CLOSES.get(code, (None, False))
        if words is None:
            words = "the app closed the connection (%s%s)" % (code, ": %s" % reason if reason else "")
        if ends:
            self.state = "ended"
            self.ended_why = words
        elif code == 4004:
            self.failed(words, "stopped-on-phone")
        else:
            self.dropped(words)

    def dropped(self, why):
        self.drops[why] += 1
        self.failed(why)

    def keep_stopped_word(self, why):
        """A failed connection: while the app's server stays stopped the status keeps saying so."""
        if self.state == "stopped-on-phone":
            return
        self.failed(why)

    # -- the events ------------------------------------------------------------------------------

    def take(self, data):
        """One text message; True when its sample was taken."""
        self.messages += 1
        now = time.monotonic()
        self.allowance = min(float(MAX_RATE), self.allowance + (now - self.allowed_at) * MAX_RATE)
        self.allowed_at = now
        if self.allowance < 1.0:
            self.feed.dropped["over %d a second" % MAX_RATE] += 1
            return False
        self.allowance -= 1.0
        if len(data) > MAX_MESSAGE:
            self.feed.dropped["over %d bytes" % MAX_MESSAGE] += 1
            return False
        got = event_sample(data)
        if isinstance(got, str):
            self.feed.dropped[got] += 1
            return False
        ns, (x, y, z) = got
        last = self.last_ns
        if last is not None and ns <= last:
            if last - ns < RESTARTED_NS:
                self.feed.dropped["repeated" if ns == last else "late"] += 1
                return False
            # The phone started again: its clock from its boot, the feed's time carries on.
            self.feed.timeline.new_run()
            self.phone_times.clear()
        if self.feed.apply(self.feed.timeline.at(ns), x, y, z):
            self.last_ns = ns
            self.phone_times.append(ns)
            self.pending_line = True
            return True
        return False

    def flush(self):
        """The samples taken go to the service once the events of a read are taken: the events
        of a burst go on one line."""
        self.pending_line = False
        self.feed.flush()

    def phone_rate(self):
        """The app's own events a second, from its times (bursts on the network do not count)."""
        times = list(self.phone_times)
        if len(times) < 5:
            return None
        # The median interval: a gap (the screen off a while) or a change of rate is not averaged in.
        gaps = sorted(b - a for a, b in zip(times, times[1:]))
        gap = gaps[len(gaps) // 2]
        return 1e9 / gap if gap > 0 else None

    # -- what the user is told --------------------------------------------------------------------

    def quiet_s(self):
        """Seconds connected with no event, once that is QUIET_S or more; None otherwise."""
        if self.state != "connected":
            return None
        newest = self.feed.newest_at
        since = self.connected_at if newest is None else max(newest, self.connected_at)
        gap = time.monotonic() - since
        return gap if gap >= QUIET_S else None

    def condition(self):
        """One word for what the feed is doing: a tool says so when it changes."""
        if self.state in ("stopped", "ended", "stopped-on-phone"):
            return self.state
        if self.state in ("connecting", "retrying"):
            return self.state
        if self.quiet_s() is not None:
            return "quiet"
        if not self.feed.applied:
            return "waiting"
        rate = self.phone_rate()
        return "slow" if rate is not None and rate < SLOW_RATE else "live"

    def status(self):
        head = self.head()
        if self.state == "stopped":
            return head + ": stopped"
        if self.state == "ended":
            words = [self.ended_why + "; the feed has ended"]
            if self.feed.applied or self.feed.dropped:
                words.append(self.feed.counts())
            return "%s: %s%s" % (head, ", ".join(words), self.tail())
        if self.state == "stopped-on-phone":
            return "%s: %s; asking again every second%s" % (
                head, self.problem, ", readings hold" if self.feed.applied else "")
        if self.state == "connecting":
            return head + ": connecting..."
        if self.state == "retrying":
            return "%s: no connection since %s: %s; retrying every second%s" % (
                head, time.strftime("%H:%M:%S", time.localtime(self.failing_since)), self.problem,
                ", readings hold" if self.feed.applied else "")
        words = []
        quiet = self.quiet_s()
        if quiet is not None:
            words.append("connected, no event for %d s (the phone's screen off? the app sends "
                         "nothing while it sleeps): the readings hold" % quiet)
        if not self.feed.applied:
            words.append("connected, no event yet")
            if self.feed.dropped:
                words.append(self.feed.counts())
        else:
            rate = self.phone_rate()
            if rate is not None and rate < SLOW_RATE:
                words.append("the app sends about %d events a second: set its sampling rate to "
                             "10000 µs (100 a second) in SensorServer's settings" % round(rate))
            words.append(self.feed.counts())
        return "%s: %s%s" % (head, ", ".join(words), self.tail())

    def tail(self):
        drops = sum(self.drops.values())
        if not drops:
            return ""
        return ", connected again after %d drop%s (%s)" % (drops, "s" if drops > 1 else "", ", ".join(
            "%d %s" % (n, why) for why, n in sorted(self.drops.items())))

    def stats(self):
        s = self.feed.stats()
        s.update(source=self.kind, url=self.url, state=self.state, problem=self.problem,
                 ended=self.ended_why, connections=self.connections, drops=dict(self.drops),
                 messages=self.messages, phone_rate=self.phone_rate(), status=self.status())
        return s


# The registry's calls (live/__init__.py).
TAKES_INVERT = True      # --invert: the three axes negated
check = check_sensorserver_url


def make(where, send, save=None, flush=None, **options):
    return SensorServerSource(where, send, save, flush, **options)
