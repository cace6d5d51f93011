"""SensorServer (Android) streaming its accelerometer to a WebSocket client: the feed connects to
ws://PHONE:PORT/sensor/connect?type=android.sensor.accelerometer and takes one text message per
sensor event, {"values":[x,y,z],"timestamp":NS,"accuracy":N} (m/s^2 with gravity, face up z =
+9.8; nanoseconds since the phone booted).

The app closes a connection it cannot serve with a code of its own; each is told in words, and
decides whether the feed asks again (a stopped server, a dropped connection: every second) or
ends (no accelerometer, the user closing the connection in the app, a request the app refuses,
which asking again would only repeat)."""

import asyncio
import collections
import math
import os
import time
import urllib.parse

from .loop import OwnLoop
from .sink import Feed, LiveError, Timeline, number, parse_json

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
# phase of the lines against the viewer's poll (bench/README.md: 25 ms a line, 1.7 % of a core
# and the rows 27 ms behind the phone at p50; every event as it comes, 3.7 % and 4 ms). The
# default is every event as it comes (the events of one read still go on one line); the bench
# measures the other through VANTRELIX_SENSORSERVER_GATHER_MS.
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
    text = url.strip()
    if "://" not in text:
        text = "ws://" + text
    parts = urllib.parse.urlsplit(text)
    if parts.scheme != "ws" or not parts.hostname:
        raise LiveError("--sensorserver takes the address SensorServer shows, like "
                        "ws://192.168.1.23:8080 (got '%s')" % url)
    try:
        port = parts.port
    except ValueError:
        raise LiveError("--sensorserver: '%s' has no valid port" % url)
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
        self.own = OwnLoop("sensorserver")
        self.task = None
        self.loop = None
        self.flush_timer = None         # the line of the samples taken, once due
        self.transport = None           # the connection's, while it is open
        self.flushed_at = 0.0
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
        """The connection, made and made again on an event loop of its own thread. A phone not
        serving yet is no error: it is asked every second."""
        self.feed.open_save()
        try:
            self.own.start(self._start())
        except LiveError:
            self.feed.end()
            self.state = "stopped"
            raise

    async def _start(self):
        self.loop = asyncio.get_running_loop()
        self.task = asyncio.ensure_future(self.run())

    def stop(self):
        self.own.stop(self._stop())
        self.feed.end()
        self.state = "stopped"

    async def _stop(self):
        if self.flush_timer is not None:
            self.flush_timer.cancel()
            self.flush_timer = None
        if self.task is not None:
            self.task.cancel()
            try:
                await self.task
            except (asyncio.CancelledError, Exception):
                pass
            self.task = None

    # -- the connection -------------------------------------------------------------------------

    async def run(self):
        import aiohttp      # here: the command line's registry imports no aiohttp
        timeout = aiohttp.ClientTimeout(total=None, connect=CONNECT_TIMEOUT_S, sock_connect=CONNECT_TIMEOUT_S)
        async with aiohttp.ClientSession(timeout=timeout) as http:
            while True:
                started = time.monotonic()
                await self.connect_once(http)
                if self.state == "ended":
                    return
                await asyncio.sleep(max(0.0, started + RETRY_S - time.monotonic()))

    def failed(self, why, state="retrying"):
        self.problem = why
        self.state = state
        if self.failing_since is None:
            self.failing_since = time.time()

    async def connect_once(self, http):
        import aiohttp
        try:
            ws = await http.ws_connect(self.url + PATH, heartbeat=HEARTBEAT_S, max_msg_size=MAX_MESSAGE,
                                       timeout=CONNECT_TIMEOUT_S, autoclose=True, autoping=True)
        except aiohttp.WSServerHandshakeError as e:
            self.keep_stopped_word("it answered HTTP %d, not a WebSocket: is the app SensorServer?" % e.status)
            return
        except (aiohttp.ClientError, OSError, asyncio.TimeoutError) as e:
            self.keep_stopped_word("cannot connect (%s)" % (getattr(e, "strerror", None) or
                                                             str(e) or type(e).__name__))
            return
        self.connections += 1
        self.transport = self.transport_of(ws)
        self.state = "connected"
        self.connected_at = time.monotonic()
        self.problem = None
        self.failing_since = None
        closed = None
        try:
            while True:
                message = await ws.receive()
                kind = message.type
                if kind is aiohttp.WSMsgType.TEXT:
                    self.take(message.data)
                elif kind is aiohttp.WSMsgType.BINARY:
                    self.feed.dropped["binary"] += 1
                elif kind is aiohttp.WSMsgType.CLOSE:
                    closed = (message.data, message.extra)
                elif kind is aiohttp.WSMsgType.ERROR:
                    error = message.data
                    if getattr(error, "code", None) == aiohttp.WSCloseCode.MESSAGE_TOO_BIG:
                        self.feed.dropped["over %d bytes" % MAX_MESSAGE] += 1
                        self.dropped("a message over %d bytes (the connection closed)" % MAX_MESSAGE)
                    else:
                        self.dropped("the connection failed (%s)" % (str(error) or type(error).__name__))
                    return
                else:                   # CLOSED (the end, after a CLOSE or without one) or CLOSING
                    break
        finally:
            self.transport = None
            self.schedule_flush()
            await ws.close()
        if closed is None:
            if isinstance(ws.exception(), asyncio.TimeoutError):
                self.dropped("the phone stopped answering (no pong within %g s)" % HEARTBEAT_S)
            else:
                self.dropped("the connection dropped with no close frame")
            return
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
            self.schedule_flush()
            return True
        return False

    def schedule_flush(self):
        """The samples taken go to the service once the events of this read are taken, or once
        GATHER_S has passed since the last line: the events of a burst, and those that come
        within it, go on one line."""
        if self.flush_timer is not None or self.loop is None:
            return
        now = self.loop.time()
        if now >= self.flushed_at + GATHER_S:
            self.flush_timer = self.loop.call_soon(self.flush)
        else:
            self.flush_timer = self.loop.call_at(self.flushed_at + GATHER_S, self.flush)

    def flush(self):
        self.flush_timer = None
        self.flushed_at = self.loop.time()
        self.feed.flush()
        transport = self.transport
        if GATHER_S > 0 and transport is not None and not transport.is_closing():
            # The events of the next GATHER_S wait in the kernel and come in one read: the
            # feed's thread wakes once for them, not once an event.
            transport.pause_reading()
            self.loop.call_at(self.flushed_at + GATHER_S, self.resume, transport)

    def resume(self, transport):
        if not transport.is_closing():
            transport.resume_reading()

    @staticmethod
    def transport_of(ws):
        """The connection's transport, where this aiohttp lets it be reached; None: every event
        is read as it comes."""
        try:
            transport = ws._response.connection.transport
            transport.pause_reading, transport.resume_reading, transport.is_closing
            return transport
        except AttributeError:
            return None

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
