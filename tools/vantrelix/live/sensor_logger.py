"""Sensor Logger's HTTP Push, listened for with aiohttp."""

import collections
import math

from aiohttp import web

from .sink import Feed, LiveError, Timeline, number, parse_json
from .net import this_machines_addresses

MAX_BODY = 1024 * 1024          # a Sensor Logger message; 0.2 s of every sensor is a few kB
SEEN_MESSAGES = 4096            # Sensor Logger messages remembered, to tell one sent again
PENDING_HALVES = 4096           # accelerometer or gravity samples waiting for the other half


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
    samples = []
    for i, item in enumerate(message["payload"]):
        if not isinstance(item, dict) or not isinstance(item.get("name"), str):
            raise BadMessage("payload[%d] has no name" % i)
        name = item["name"].lower()
        if name not in ("totalacceleration", "accelerometer", "gravity"):
            continue
        if not number(item.get("time")) or not math.isfinite(item["time"]) or item["time"] < 0:
            raise BadMessage("payload[%d] (%s) has no time" % (i, item["name"]))
        values = item.get("values")
        if not isinstance(values, dict) or not all(k in values for k in "xyz"):
            raise BadMessage("payload[%d] (%s) has no values x, y, z" % (i, item["name"]))
        v = tuple(values[k] for k in "xyz")
        if not all(number(c) or c is None for c in v):
            raise BadMessage("payload[%d] (%s): a value is not a number" % (i, item["name"]))
        samples.append((name, int(item["time"]), v))
    return message["sessionId"], message["messageId"], samples


class ListenSource:
    """Listens for Sensor Logger's HTTP Push: each POST's samples, in their time order, applied as
    the message comes."""

    kind = "Sensor Logger"

    def __init__(self, port, send, host=None, save=None, flush=None, invert=False):
        self.host = host            # None: every interface, for a phone on the network
        self.port = port
        self.feed = Feed(send, save, flush, invert=invert)
        self.feed.timeline = Timeline(unit=1e-9)
        self.runner = None
        self.listening = []
        self.session = None
        self.last_ns = None         # the newest sample applied, in the phone's time
        self.seen = collections.OrderedDict()   # (session, message) -> None
        self.halves = {}            # (name, time) -> values: accelerometer and gravity apart
        self.messages = 0
        self.refused = collections.Counter()   # why -> messages
        self.last_refusal = None
        self.state = "waiting"

    def describe(self):
        return "Sensor Logger on %s%s" % (", ".join(self.listening) or "port %d" % self.port,
                                          " (axes inverted)" if self.feed.invert else "")

    async def start(self):
        self.feed.open_save()
        app = web.Application(client_max_size=MAX_BODY)
        app.router.add_post("/data", self.handle)
        app.router.add_post("/", self.handle)
        self.runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await self.runner.setup()
        site = web.TCPSite(self.runner, self.host, self.port, reuse_address=True)
        try:
            await site.start()
        except OSError as e:
            await self.runner.cleanup()
            self.feed.end()
            raise LiveError("cannot listen on %s:%d: %s" % (self.host or "every interface", self.port,
                                                            e.strerror or e))
        sockets = site._server.sockets if site._server is not None else []
        if sockets:
            self.port = sockets[0].getsockname()[1]
        if self.host is None:
            addresses = this_machines_addresses() or ["THIS-PC"]
        else:
            addresses = [self.host]
        self.listening = ["http://%s:%d/data" % (a if ":" not in a else "[%s]" % a, self.port)
                          for a in addresses]

    async def stop(self):
        if self.runner is not None:
            await self.runner.cleanup()
            self.runner = None
        self.feed.end()
        self.state = "stopped"

    def refuse(self, status, why):
        self.refused[why.split(":")[0]] += 1
        self.last_refusal = why
        return web.Response(status=status, text=why + "\n")

    async def handle(self, request):
        try:
            return await self.answer(request)
        except web.HTTPException:
            raise
        except Exception as e:  # never a traceback for what a message holds: counted, answered
            return self.refuse(500, "not taken: %s" % (str(e).splitlines()[0] if str(e) else type(e).__name__))

    async def answer(self, request):
        if "Origin" in request.headers:
            # The app sends none; a web page in a browser on this network would.
            return self.refuse(403, "refused: a browser's request (it carries an Origin)")
        if request.content_length is not None and request.content_length > MAX_BODY:
            return self.refuse(413, "too large: over 1 MiB")
        try:
            body = await request.read()
        except web.HTTPRequestEntityTooLarge:
            return self.refuse(413, "too large: over 1 MiB")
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
        if len(self.seen) > SEEN_MESSAGES:
            self.seen.popitem(last=False)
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
        head = self.describe()
        if self.state == "stopped":
            return head + ": stopped"
        if self.host is None:
            head += " (every interface)"
        if not self.feed.applied:
            words = ["waiting for the phone's first message"]
        else:
            words = [self.feed.counts()]
            age = self.feed.age_ms()
            if age is not None and age > 2000:
                words.insert(0, "no message for %d s: the readings hold" % (age / 1000))
        refused = sum(self.refused.values())
        if refused:
            words.append("%d message%s refused (last: %s)" % (refused, "s" if refused > 1 else "",
                                                             self.last_refusal))
        return "%s: %s" % (head, ", ".join(words))

    def stats(self):
        s = self.feed.stats()
        s.update(source=self.kind, listening=list(self.listening), port=self.port,
                 messages=self.messages, refused=dict(self.refused), status=self.status())
        return s

