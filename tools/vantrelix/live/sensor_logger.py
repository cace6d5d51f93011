"""Sensor Logger's HTTP Push, listened for with aiohttp on an event loop of the source's own
thread.

The port is open to whoever can reach it (the app sends no token), so what one client can take
is bounded: connections at once (a newcomer over the cap closes the one that has made no progress
for the longest, so that held connections never lock the phone out), a request's head and body
each within their time (a body shorter than its Content-Length is answered 408), an idle
connection's time, a message's size, and what is remembered of messages by count and by size.
Malformed requests go to this module's logger (LOG), counted in the status, never a traceback on
the terminal."""

import asyncio
import collections
import logging
import math
import time

from .loop import OwnLoop
from .sink import Feed, LiveError, Timeline, number, parse_json
from .net import parse_listen, this_machines_addresses

MAX_BODY = 1024 * 1024          # a Sensor Logger message; 0.2 s of every sensor is a few kB
SEEN_MESSAGES = 4096            # Sensor Logger messages remembered, to tell one sent again
SEEN_BYTES = 1024 * 1024        # ... and what their ids hold at most
ID_COST = 100                   # bytes a remembered id costs beyond its characters
MAX_ID = 128                    # a sessionId's or deviceId's length at most: the app's are UUIDs
MAX_INTEGER = 2 ** 63           # a time (ns) or messageId at most
PENDING_HALVES = 4096           # accelerometer or gravity samples waiting for the other half
MAX_CONNECTIONS = 32            # open at once
HEAD_TIMEOUT_S = 10.0           # from a request's first byte to the end of its head
BODY_TIMEOUT_S = 10.0           # from the head to the end of its body
IDLE_TIMEOUT_S = 30.0           # between requests (the app sends one each batch period)
WATCH_PERIOD_S = 0.5            # how often the connections' times are looked at
LINGER_S = 2.0                  # after a refusal's answer, what the phone still sends is read and dropped

LOG = logging.getLogger("vantrelix.live.sensor_logger")
LOG.propagate = False           # never Python's last resort, which prints tracebacks
LOG.addHandler(logging.NullHandler())


class BadMessage(Exception):
    pass


def sensor_samples(message):
    """(sessionId, messageId, [(name, time_ns, (x, y, z))]) of a Sensor Logger message; BadMessage
    saying what is wrong when it is not one."""
    if not isinstance(message, dict):
        raise BadMessage("not a JSON object")
    for key, kind in (("messageId", int), ("sessionId", str), ("deviceId", str), ("payload", list)):
        if key not in message:
            raise BadMessage("no %s" % key)
        if not isinstance(message[key], kind) or isinstance(message[key], bool):
            raise BadMessage("%s is not %s" % (key, "a number" if kind is int else
                                                "text" if kind is str else "a list"))
        if kind is str and len(message[key]) > MAX_ID:
            raise BadMessage("%s is longer than %d characters (the app's are 36)" % (key, MAX_ID))
    if not 0 <= message["messageId"] < MAX_INTEGER:
        raise BadMessage("messageId is out of range")
    samples = []
    for i, item in enumerate(message["payload"]):
        if not isinstance(item, dict) or not isinstance(item.get("name"), str):
            raise BadMessage("payload[%d] has no name" % i)
        name = item["name"].lower()
        if name not in ("totalacceleration", "accelerometer", "gravity"):
            continue
        t = item.get("time")
        if not number(t) or isinstance(t, float) and not math.isfinite(t):
            raise BadMessage("payload[%d] (%s) has no time" % (i, item["name"]))
        if not 0 <= t < MAX_INTEGER:
            # Nanoseconds since 1970 are 19 digits; 400 are no time of the app's.
            raise BadMessage("payload[%d] (%s): its time is out of range" % (i, item["name"]))
        values = item.get("values")
        if not isinstance(values, dict) or not all(k in values for k in "xyz"):
            raise BadMessage("payload[%d] (%s) has no values x, y, z" % (i, item["name"]))
        v = tuple(values[k] for k in "xyz")
        if not all(number(c) or c is None for c in v):
            raise BadMessage("payload[%d] (%s): a value is not a number" % (i, item["name"]))
        samples.append((name, int(item["time"]), v))
    return message["sessionId"], message["messageId"], samples


class _Counted(logging.Handler):
    """What the server side logs of one source's port (a request that is not HTTP, a head too
    long): counted, its last in one line for the status."""

    def __init__(self, source):
        logging.Handler.__init__(self, logging.DEBUG)
        self.source = source

    def emit(self, record):
        if record.levelno < logging.WARNING:
            return
        words = record.getMessage().splitlines()[0] if record.getMessage() else "error"
        exc = record.exc_info[1] if record.exc_info else None
        if exc is not None:
            words = "%s: %s" % (words, (str(exc).splitlines() or [type(exc).__name__])[0][:200])
        self.source.malformed += 1
        self.source.last_malformed = words


class _Lingering:
    """The connection's transport as aiohttp's protocol sees it. Its close, once an answer is
    written, only ends our side: a phone still sending a body refused unread (over 1 MiB, a
    browser's) would otherwise get a reset in place of the answer, as the system resets a closed
    connection with data still unread, and lose it; what it sends meanwhile is dropped."""

    def __init__(self, guard, transport):
        self._guard = guard
        self._transport = transport
        self._closing = False

    @property
    def real(self):
        return self._transport

    def __getattr__(self, name):
        return getattr(self._transport, name)

    def is_closing(self):
        return self._closing or self._transport.is_closing()

    def close(self):
        if not self._closing:
            self._closing = True
            self._guard.linger()


class _Guarded(asyncio.Protocol):
    """One connection: aiohttp's protocol inside, its phase and time kept here."""

    def __init__(self, source, inner):
        self.source = source
        self.inner = inner
        self.transport = None
        self.phase = "idle"         # idle, head, body, linger (answered and closing)
        self.deadline = None
        self.progress = time.monotonic()   # connected, or the last request answered

    def connection_made(self, transport):
        self.transport = transport
        now = time.monotonic()
        self.progress = now
        self.deadline = now + IDLE_TIMEOUT_S
        self.source.opened(self)
        self.inner.connection_made(_Lingering(self, transport))

    def linger(self):
        """aiohttp closes the connection: our side ends once the answer is sent, and the rest of
        what the phone sends is read and dropped until it ends its side or LINGER_S pass."""
        t = self.transport
        if t.is_closing():
            return
        try:
            if not t.can_write_eof():
                t.close()
                return
            t.write_eof()
        except (OSError, RuntimeError):
            t.close()
            return
        self.phase = "linger"
        self.deadline = time.monotonic() + LINGER_S

    def data_received(self, data):
        if self.phase == "linger":
            return
        if self.phase == "idle":
            self.phase = "head"
            self.deadline = time.monotonic() + HEAD_TIMEOUT_S
        self.inner.data_received(data)

    def eof_received(self):
        if self.phase == "linger":
            self.transport.close()
            return False
        return self.inner.eof_received()

    def connection_lost(self, exc):
        self.source.closed(self)
        self.inner.connection_lost(exc)

    def pause_writing(self):
        self.inner.pause_writing()

    def resume_writing(self):
        self.inner.resume_writing()

    def answered(self):
        now = time.monotonic()
        self.phase = "idle"
        self.progress = now
        self.deadline = now + IDLE_TIMEOUT_S


class SensorLoggerSource:
    """Listens for Sensor Logger's HTTP Push: each POST's samples, in their time order, applied as
    the message comes."""

    kind = "Sensor Logger"

    def __init__(self, port, send, host=None, save=None, flush=None, invert=False):
        self.host = host            # None: every interface, for a phone on the network
        self.port = port
        self.feed = Feed(send, save, flush, invert=invert)
        self.feed.timeline = Timeline(unit=1e-9)
        self.own = OwnLoop("sensor-logger")
        self.runner = None
        self.server = None
        self.watcher = None
        self.listening = []
        self.session = None
        self.last_ns = None         # the newest sample applied, in the phone's time
        self.seen = collections.OrderedDict()   # (session, message) -> None
        self.seen_bytes = 0
        self.halves = {}            # (name, time) -> values: accelerometer and gravity apart
        self.messages = 0
        self.refused = collections.Counter()   # why -> messages
        self.last_refusal = None
        self.connections = {}       # transport -> _Guarded
        self.most_connections = 0
        self.closed_for_time = collections.Counter()   # phase -> connections closed
        self.evicted = 0
        self.malformed = 0
        self.last_malformed = None
        self.logged = _Counted(self)
        self.state = "waiting"

    # -- start and stop ---------------------------------------------------------------------

    def describe(self):
        """The start line: where to point the app, and who else can reach the port."""
        if not self.listening:
            return "Sensor Logger's HTTP Push on %s port %d" % (self.host or "every interface", self.port)
        text = "listening for Sensor Logger's HTTP Push%s: point the app at %s" % (
            " on every interface" if self.host is None else "", " or ".join(self.listening))
        if self.host is None:
            text += ("; anyone on this network can move the handset through it (the app sends no "
                     "token): --listen 127.0.0.1:%d keeps it on this machine" % self.port)
        return text

    def head(self):
        return "Sensor Logger on %s%s" % (", ".join(self.listening) or "port %d" % self.port,
                                          " (axes inverted)" if self.feed.invert else "")

    def start(self):
        """Listens, on an event loop of its own thread; LiveError when it cannot."""
        self.feed.open_save()
        try:
            self.own.start(self._start())
        except LiveError:
            self.feed.end()
            self.state = "stopped"
            raise

    async def _start(self):
        from aiohttp import web     # here: the command line's registry imports no aiohttp
        self.web = web
        LOG.addHandler(self.logged)
        app = web.Application(client_max_size=MAX_BODY)
        app.router.add_post("/data", self.handle)
        app.router.add_post("/", self.handle)
        self.runner = web.AppRunner(app, access_log=None, handle_signals=False, logger=LOG,
                                    keepalive_timeout=IDLE_TIMEOUT_S, lingering_time=0)
        await self.runner.setup()
        factory = self.runner.server
        loop = asyncio.get_running_loop()
        try:
            self.server = await loop.create_server(lambda: _Guarded(self, factory()), self.host,
                                                   self.port, reuse_address=True, backlog=128)
        except OSError as e:
            await self.runner.cleanup()
            LOG.removeHandler(self.logged)
            raise LiveError("cannot listen on %s:%d: %s" % (self.host or "every interface", self.port,
                                                            e.strerror or e))
        self.port = self.server.sockets[0].getsockname()[1]
        addresses = (this_machines_addresses() or ["THIS-PC"]) if self.host is None else [self.host]
        self.listening = ["http://%s:%d/data" % (a if ":" not in a else "[%s]" % a, self.port)
                          for a in addresses]
        self.watcher = asyncio.ensure_future(self._watch())

    def stop(self):
        self.own.stop(self._stop())
        self.feed.end()
        self.state = "stopped"

    async def _stop(self):
        if self.watcher is not None:
            self.watcher.cancel()
        if self.server is not None:
            self.server.close()
            for guard in list(self.connections.values()):
                guard.transport.abort()
            self.server = None
        if self.runner is not None:
            await self.runner.cleanup()
            self.runner = None
        LOG.removeHandler(self.logged)

    # -- connections ------------------------------------------------------------------------

    def opened(self, guard):
        self.connections[guard.transport] = guard
        self.most_connections = max(self.most_connections, len(self.connections))
        if len(self.connections) > MAX_CONNECTIONS:
            # The one that has made no progress for the longest goes: a held connection, never
            # the phone's, which is answered every batch period.
            oldest = min((g for g in self.connections.values() if g is not guard),
                         key=lambda g: g.progress)
            self.evicted += 1
            self.connections.pop(oldest.transport, None)
            oldest.transport.abort()

    def closed(self, guard):
        if self.connections.get(guard.transport) is guard:
            del self.connections[guard.transport]

    async def _watch(self):
        """Closes connections past their phase's time: a head that does not end (408), an idle
        one, a body the handler has not read in its time."""
        while True:
            await asyncio.sleep(WATCH_PERIOD_S)
            now = time.monotonic()
            for guard in list(self.connections.values()):
                if guard.deadline is None or now <= guard.deadline:
                    continue
                if guard.phase == "body" and now <= guard.deadline + 2:
                    continue            # the handler answers it 408 itself
                if guard.phase == "linger":
                    # Answered: its time to send the rest is up, no fault of its.
                    self.connections.pop(guard.transport, None)
                    guard.transport.close()
                    continue
                self.closed_for_time[guard.phase] += 1
                self.connections.pop(guard.transport, None)
                if guard.phase == "head":
                    try:
                        guard.transport.write(b"HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n"
                                              b"Content-Type: text/plain\r\nContent-Length: 42\r\n\r\n"
                                              b"refused: the request's head took over 10 s\n")
                    except Exception:
                        pass
                    guard.transport.close()
                else:
                    guard.transport.abort()

    # -- requests ---------------------------------------------------------------------------

    def refuse(self, status, why, close=False):
        self.refused[why.split(":")[0]] += 1
        self.last_refusal = why
        response = self.web.Response(status=status, text=why + "\n")
        if close:
            response.force_close()
        return response

    async def handle(self, request):
        # The connection's own transport, under the one aiohttp is given (_Lingering).
        transport = request.transport
        guard = self.connections.get(getattr(transport, "real", transport))
        if guard is not None:
            guard.phase = "body"
            guard.deadline = time.monotonic() + BODY_TIMEOUT_S
        try:
            return await self.answer(request)
        except self.web.HTTPException:
            raise
        except Exception as e:  # never a traceback for what a message holds: counted, answered
            LOG.debug("not taken", exc_info=True)
            return self.refuse(500, "not taken: %s" % (str(e).splitlines()[0] if str(e) else type(e).__name__))
        finally:
            if guard is not None:
                guard.answered()

    async def answer(self, request):
        web = self.web
        if "Origin" in request.headers:
            # The app sends none; a web page in a browser on this network would.
            return self.refuse(403, "refused: a browser's request (it carries an Origin)", close=True)
        if request.content_length is not None and request.content_length > MAX_BODY:
            return self.refuse(413, "too large: over 1 MiB", close=True)
        try:
            body = await asyncio.wait_for(request.read(), BODY_TIMEOUT_S)
        except web.HTTPRequestEntityTooLarge:
            return self.refuse(413, "too large: over 1 MiB", close=True)
        except asyncio.TimeoutError:
            return self.refuse(408, "refused: the body did not come within %d s (shorter than its "
                               "Content-Length?)" % BODY_TIMEOUT_S, close=True)
        try:
            message = parse_json(body)
        except ValueError as e:
            return self.refuse(400, "not JSON: %s" % e)
        try:
            session, message_id, samples = sensor_samples(message)
        except BadMessage as e:
            return self.refuse(400, "not Sensor Logger's message: %s" % e)
        self.take(session, message_id, samples)
        self.feed.flush()
        return web.Response(text="ok\n")

    def take(self, session, message_id, samples):
        self.messages += 1
        key = (session, message_id)
        if key in self.seen:
            self.feed.dropped["repeated"] += len(samples)
            return
        self.seen[key] = None
        self.seen_bytes += len(session) + ID_COST
        while len(self.seen) > SEEN_MESSAGES or self.seen_bytes > SEEN_BYTES:
            (old, _), _ = self.seen.popitem(last=False)
            self.seen_bytes -= len(old) + ID_COST
        if session != self.session:
            if self.session is not None:
                # Another recording on the phone: the feed's time carries on from the last.
                self.feed.timeline.new_run()
                self.last_ns = None
                self.halves.clear()
            self.session = session
        totals = [(ns, v) for name, ns, v in samples if name == "totalacceleration"]
        if not totals and samples:
            totals = self.paired(samples)
        for ns, v in sorted(totals, key=lambda s: s[0]):
            if self.last_ns is not None and ns <= self.last_ns:
                self.feed.dropped["repeated" if ns == self.last_ns else "late"] += 1
                continue
            if any(c is None for c in v):
                self.feed.dropped["null"] += 1
                continue
            if self.feed.apply(self.feed.timeline.at(ns), *v):
                self.last_ns = ns

    def paired(self, samples):
        """accelerometer (without g) plus gravity of the same time: the force felt."""
        out = []
        for name, ns, v in samples:
            other = "gravity" if name == "accelerometer" else "accelerometer"
            mate = self.halves.pop((other, ns), None)
            if mate is None:
                self.halves[(name, ns)] = v
                continue
            if any(c is None for c in v + mate):
                out.append((ns, (None, None, None)))
            else:
                out.append((ns, tuple(a + b for a, b in zip(v, mate))))
        if len(self.halves) > PENDING_HALVES:
            newest = sorted(self.halves, key=lambda k: k[1])
            for k in newest[:len(self.halves) - PENDING_HALVES]:
                del self.halves[k]
                self.feed.dropped["unpaired"] += 1
        return out

    def condition(self):
        if self.state == "stopped":
            return "stopped"
        if not self.feed.applied:
            return "waiting"
        age = self.feed.age_ms()
        return "quiet" if age is not None and age > 2000 else "live"

    def status(self):
        head = self.head()
        if self.state == "stopped":
            return head + ": stopped"
        if self.host is None:
            head += " (every interface)"
        if not self.feed.applied:
            words = ["waiting for the phone's first message"] + self.feed.losses()
        else:
            words = [self.feed.counts()]
            age = self.feed.age_ms()
            if age is not None and age > 2000:
                words.insert(0, "no message for %d s: the readings hold" % (age / 1000))
        refused = sum(self.refused.values())
        if refused:
            words.append("%d message%s refused (last: %s)" % (refused, "s" if refused > 1 else "",
                                                             self.last_refusal))
        if self.malformed:
            words.append("%d malformed request%s (last: %s)" % (
                self.malformed, "s" if self.malformed > 1 else "", self.last_malformed))
        closed = sum(self.closed_for_time.values()) + self.evicted
        if closed:
            words.append("%d connection%s closed (%s)" % (closed, "s" if closed > 1 else "", ", ".join(
                ["%d %s too long" % (n, phase) for phase, n in sorted(self.closed_for_time.items())] +
                (["%d over %d at once" % (self.evicted, MAX_CONNECTIONS)] if self.evicted else []))))
        return "%s: %s" % (head, ", ".join(words))

    def stats(self):
        s = self.feed.stats()
        s.update(source=self.kind, listening=list(self.listening), port=self.port,
                 messages=self.messages, refused=dict(self.refused), malformed=self.malformed,
                 connections=len(self.connections), most_connections=self.most_connections,
                 evicted=self.evicted, closed_for_time=dict(self.closed_for_time),
                 remembered=len(self.seen), remembered_bytes=self.seen_bytes, status=self.status())
        return s


ListenSource = SensorLoggerSource


# The registry's calls (live/__init__.py).
TAKES_INVERT = True      # --invert: the three axes negated
def check(text):
    parse_listen(text)
    return text


def make(where, send, save=None, flush=None, **options):
    host, port = parse_listen(where)
    return SensorLoggerSource(port, send, host, save, flush, **options)
