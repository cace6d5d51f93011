"""The phone's own browser drives the handset: a page served over HTTPS from this PC, opened on the
phone from a QR code; on its Start the page sends each `devicemotion` event's
accelerationIncludingGravity and its time over a WebSocket (HTTPS POSTs to its own origin when a
WebSocket is refused, as iPhone Safari does to a certificate whose warning was accepted), and the
PC shows it what the handset reads.

    source = PhonePageSource(port, send, host=None, save=None, flush=None, handset=None,
                             config_dir=None)
    source.start()           # serves, on an event loop of its own thread; LiveError when it
                             # cannot: the port taken, no certificate, the save file
    source.describe()        # the start line: the addresses, the certificate's fingerprint
    source.addresses()       # the https://ADDRESS:PORT/?token=... a phone opens, best first
    source.announce(stream)  # the lines to print: the start line and each address's QR code
                             # with the address under it (coloured on a terminal)
    source.status(), source.stats(), source.condition()
    source.stop()

handset, when given, is called (on the event loop's thread, a few times a second) for what the
handset shows: a dict of the viewer's row labels to texts (Orient., TiltX, ...), or None.

The sign. Browsers have disagreed on the sign of accelerationIncludingGravity (a phone face up
reads z +9.8 in most, -9.8 in some). The page also sends `deviceorientation`'s beta and gamma,
which agree across browsers; from them the PC knows where "up" is in the phone's frame and votes,
sample by sample, whether the accelerometer points that way or the other. The samples of a page
wait (a fraction of a second) until the vote is clear, and are applied with the sign found; a
page that sends no orientation at all is taken with the standard sign after NO_ORIENTATION_S, one
that moves all the while with the sign its votes lean to (or the standard) after UNDECIDED_S, and
the status says which.

The frame. accelerationIncludingGravity is in the device's frame, whatever the screen's
rotation; it is used as it comes, the screen's orientation never applied, so that turning the
page to landscape swaps no axis of the handset. x right, y up, z out of the screen: the frame of
the service's samples, as Sensor Logger's.

Safe. The page's address carries a token made for the run; the first request moves it into a
cookie. Every request must carry one or the other, name one of this PC's addresses with the port
as its Host, and a WebSocket's or a POST's Origin must be the page's own. Only the page's files,
its WebSocket, the POST fallback and the authority's certificate are served. A message is checked
by size and shape; each connection may send RATE messages a second (BURST at once), and the rest
is dropped and counted; WebSockets and connections are capped (a connection that has not shown
the token within UNTRUSTED_S is closed, the oldest such first when the cap is reached).
"""

import asyncio
import collections
import hmac
import json
import math
import os
import secrets
import ssl
import sys
import time

from .errors import LiveError
from .sink import Feed, Timeline, parse_json
from .net import parse_listen, this_machines_addresses
from .loop import OwnLoop
from . import cert, qr

# aiohttp (and the panel's answer to a guarded request, on it), imported when the page is served:
# the command line's registry of sources imports this module, and a usage error must not wait for
# aiohttp.
web = WSMsgType = answer = None

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE_DIR = os.path.join(HERE, "phone_page")
PAGE_FILES = {"/": ("index.html", "text/html"), "/phone.js": ("phone.js", "application/javascript"),
              "/phone.css": ("phone.css", "text/css")}
AUTHORITY_PATH = "/vantrelix-phone-page.crt"
CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
       "base-uri 'none'; frame-ancestors 'none'; form-action 'none'")

STANDARD_GRAVITY = 9.80665
MAX_MESSAGE = 512           # bytes: a sample is about 80
MAX_POST = 16 * 1024        # a POST's body: its samples, some dozens at most
POST_SAMPLES = 120
RATE = 300                  # messages a second a connection may send; a phone's motion is 60-100
BURST = 150
MAX_SOCKETS = 4
MAX_CONNECTIONS = 32
UNTRUSTED_S = 10            # to show the token, from the connection's start
STATE_PERIOD_S = 0.2        # what the handset shows, to the pages
ALIVE_S = 10.0              # the page says it is there this often (phone.js)
SILENT_S = 30.0             # a page's socket that sends nothing this long is closed
SEND_TIMEOUT_S = 2.0        # a page that reads nothing this long is closed
QUIET_S = 1.0               # no sample this long from a streaming page: the status says so
HOLD_SAMPLES = 60           # a page's samples waiting for the sign, at most
NO_ORIENTATION_S = 1.0
UNDECIDED_S = 3.0           # the sign taken by the votes so far, or the standard one, after this
VOTES = 6                   # the lead one sign needs
HEADER_HOST_REFRESH_S = 5.0
PAGES_KEPT = 16
START_TIMEOUT_S = 15.0


class Bucket:
    """RATE a second, BURST at once."""

    def __init__(self, rate=RATE, burst=BURST):
        self.rate, self.burst = rate, burst
        self.level = float(burst)
        self.at = time.monotonic()

    def take(self):
        now = time.monotonic()
        self.level = min(self.burst, self.level + (now - self.at) * self.rate)
        self.at = now
        if self.level >= 1:
            self.level -= 1
            return True
        return False


def expected_up(beta, gamma):
    """Where accelerationIncludingGravity points, in the standard sign, for a phone at rest at
    these angles (degrees): the device frame's image of the earth's up."""
    b, g = math.radians(beta), math.radians(gamma)
    return (-math.sin(g) * math.cos(b), math.sin(b), math.cos(g) * math.cos(b))


def vote(a, up):
    """+1 when a points up (the standard sign), -1 when down, 0 when it cannot tell (the phone
    moving, or the two at an angle)."""
    n = math.sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2])
    if not 0.6 * STANDARD_GRAVITY <= n <= 1.4 * STANDARD_GRAVITY:
        return 0
    c = (a[0] * up[0] + a[1] * up[1] + a[2] * up[2]) / n
    return 1 if c > 0.9 else -1 if c < -0.9 else 0


def finite(v):
    return type(v) in (int, float) and math.isfinite(v)


class Page:
    """One page opened on a phone (its id lives as long as the page: reconnections keep it)."""

    def __init__(self, page_id, origin):
        self.id = page_id
        self.origin = origin        # the page's performance.timeOrigin (ms since 1970), or None
        self.sign = None            # +1 standard, -1 inverted, None not yet known
        self.sign_by = None         # "orientation" or "assumed"
        self.votes = 0
        self.first_at = None        # monotonic time of its first sample
        self.orientation = None     # (beta, gamma, monotonic time)
        self.held = []
        self.last_t = None
        self.hidden = False
        self.hidden_since = None
        self.stopped = False
        self.seen = time.monotonic()
        self.agent = ""


class PhonePageSource:
    kind = "phone page"

    def __init__(self, port, send, host=None, save=None, flush=None, handset=None, config_dir=None):
        self.host = host            # None: every interface, for the phone on the network
        self.port = port
        self.feed = Feed(send, save, flush)
        self.feed.timeline = Timeline(unit=1e-3)
        self.handset = handset
        self.config_dir = config_dir
        self.token = secrets.token_urlsafe(18)
        self.certificate = None
        self.runner = None
        self.server = None
        self.serving = []           # addresses (hosts) the page is at
        self.host_names = set()     # Host headers allowed
        self.hosts_at = 0.0
        self.sockets = set()
        self.connections = collections.OrderedDict()   # transport -> [started, trusted]
        self.pages = collections.OrderedDict()         # id -> Page
        self.current = None         # the page whose samples drive the handset
        self.refused = collections.Counter()
        self.last_refusal = None
        self.flooded = 0
        self.messages = 0
        self.posts = 0
        self.state = "waiting"
        self.ticker = None
        self.loop = None            # its OwnLoop once started
        self.on_sample = None       # the bench's: called (wall time of the sample, x, y, z)

    # ------------------------------------------------------------------------------------------
    # Start and stop

    def show_handset(self, rows):
        """rows() gives what the handset shows (row labels to texts) or None; the pages are told."""
        self.handset = rows

    def start(self, timeout=START_TIMEOUT_S):
        self.feed.open_save()
        self.loop = OwnLoop("phone-page")
        try:
            self.loop.start(self._start(), timeout)
        except LiveError:
            self.feed.end()
            self.state = "stopped"
            raise

    def stop(self, timeout=10):
        if self.loop is not None:
            self.loop.stop(self._stop(), timeout)
        self.feed.end()
        self.state = "stopped"

    async def _start(self):
        global web, WSMsgType, answer
        from aiohttp import WSMsgType, web  # noqa: F811
        from ..panel.guard import answer  # noqa: F811
        if self.host is None:
            self.serving = this_machines_addresses() or []
        else:
            self.serving = [self.host]
        loop = asyncio.get_running_loop()
        try:
            self.certificate = await loop.run_in_executor(
                None, cert.ensure, self.serving, self.config_dir)
            context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            context.load_cert_chain(self.certificate.cert, self.certificate.key)
        except (LiveError, ssl.SSLError, OSError) as e:
            raise LiveError(str(e) if isinstance(e, LiveError) else "the phone page's certificate: %s" % e)
        app = web.Application(middlewares=[self.guard], client_max_size=MAX_POST)
        app.router.add_get("/", self.page_file)
        app.router.add_get("/phone.js", self.page_file)
        app.router.add_get("/phone.css", self.page_file)
        app.router.add_get("/ws", self.websocket)
        app.router.add_post("/samples", self.post)
        app.router.add_get(AUTHORITY_PATH, self.authority)
        self.runner = web.AppRunner(app, access_log=None, handle_signals=False, keepalive_timeout=15)
        await self.runner.setup()
        factory = self.runner.server
        source = self

        class Counted(asyncio.Protocol):
            """aiohttp's protocol, counted: a connection past the cap closes the oldest one that
            never showed the token, or itself."""

            def __init__(self):
                self.inner = factory()
                self.transport = None

            def connection_made(self, transport):
                self.transport = transport
                source.admit(transport)
                self.inner.connection_made(transport)

            def connection_lost(self, exc):
                source.connections.pop(self.transport, None)
                self.inner.connection_lost(exc)

            def data_received(self, data):
                self.inner.data_received(data)

            def eof_received(self):
                return self.inner.eof_received()

            def pause_writing(self):
                self.inner.pause_writing()

            def resume_writing(self):
                self.inner.resume_writing()

        try:
            self.server = await loop.create_server(
                Counted, self.host if self.host is not None else None, self.port, ssl=context,
                reuse_address=True, ssl_handshake_timeout=UNTRUSTED_S)
        except OSError as e:
            await self.runner.cleanup()
            raise LiveError("cannot serve the phone page on %s:%d: %s" % (
                self.host or "every interface", self.port, e.strerror or e))
        self.port = self.server.sockets[0].getsockname()[1]
        self.refresh_hosts(force=True)
        self.ticker = asyncio.ensure_future(self.tick())

    async def _stop(self):
        if self.ticker is not None:
            self.ticker.cancel()
            self.ticker = None
        for ws in list(self.sockets):
            try:
                await asyncio.wait_for(ws.close(message=b"the PC stopped the feed"), 2)
            except Exception:
                pass
        if self.server is not None:
            self.server.close()
            self.server = None
        if self.runner is not None:
            await self.runner.cleanup()
            self.runner = None
        for transport in list(self.connections):
            transport.abort()

    def admit(self, transport):
        now = time.monotonic()
        if len(self.connections) >= MAX_CONNECTIONS:
            untrusted = [t for t, (_, trusted) in self.connections.items() if not trusted]
            victim = untrusted[0] if untrusted else transport
            self.refused["too many connections"] += 1
            self.last_refusal = "too many connections"
            self.connections.pop(victim, None)
            victim.abort()
            if victim is transport:
                return
        self.connections[transport] = [now, False]

    def refresh_hosts(self, force=False):
        now = time.monotonic()
        if not force and now - self.hosts_at < HEADER_HOST_REFRESH_S:
            return
        self.hosts_at = now
        if self.host is None:
            fresh = this_machines_addresses()
            if fresh:
                self.serving = fresh
        names = {"127.0.0.1", "localhost", "[::1]"} | set(
            a if ":" not in a else "[%s]" % a for a in self.serving)
        self.host_names = set("%s:%d" % (n, self.port) for n in names)

    # ------------------------------------------------------------------------------------------
    # What the user is told

    def addresses(self):
        if self.host is None:
            hosts = self.serving or ["THIS-PC"]
        else:
            hosts = [self.host]
        return ["https://%s:%d/?token=%s" % (h if ":" not in h else "[%s]" % h, self.port, self.token)
                for h in hosts]

    def head(self):
        return "phone page on %s" % ", ".join(a.split("/?")[0] for a in self.addresses())

    def describe(self):
        """The start line: what to open on the phone, the certificate it warns of, and who else
        can reach the port."""
        if self.certificate is None:
            return "the phone page on %s port %d" % (self.host or "every interface", self.port)
        text = "the phone page: open %s on the phone (or scan its code); its certificate's SHA-256 %s" % (
            " or ".join(self.addresses()), self.certificate.fingerprint)
        if self.host is None:
            text += ("; it listens on every interface: anyone on this network with the address can "
                     "move the handset (--phone-page 127.0.0.1:%d keeps it on this machine)" % self.port)
        return text

    def qr_lines(self):
        """The first address's QR code, as a curses screen draws it (no colours)."""
        return qr.half_blocks(self.addresses()[0]) if self.certificate is not None else []

    def announce(self, stream=None):
        """The start line, then each address's QR code with the address under it."""
        lines = [self.describe()]
        for address in self.addresses():
            lines.extend(qr.for_stream(address, stream or sys.stdout))
            lines.append(address)
        return lines

    def sign_text(self, page):
        if page is None or page.sign is None:
            return "sign not yet known"
        if page.sign_by == "assumed":
            return "sign standard (assumed: the phone sends no orientation)"
        if page.sign_by == "moving":
            return "sign %s (not sure: the phone moved while it was found; Stop, hold it still, Start)" % (
                "standard" if page.sign > 0 else "inverted")
        return "sign %s (face up reads z %s9.8, from the phone's orientation)" % (
            "standard" if page.sign > 0 else "inverted", "+" if page.sign > 0 else "-")

    def condition(self):
        if self.state == "stopped":
            return "stopped"
        page = self.pages.get(self.current) if self.current else None
        if page is not None and page.hidden:
            return "hidden"
        if page is not None and page.stopped:
            return "stopped on the phone"
        if not self.feed.applied:
            return "waiting"
        age = self.feed.age_ms()
        return "quiet" if age is not None and age > QUIET_S * 1000 else "live"

    def status(self):
        head = self.head()
        if self.state == "stopped":
            return head + ": stopped"
        if self.host is None:
            head += " (every interface)"
        page = self.pages.get(self.current) if self.current else None
        words = []
        if page is not None and page.hidden:
            words.append("the phone's page is hidden: samples stopped, the readings hold")
        elif page is not None and page.stopped:
            words.append("stopped on the phone (Start there goes on)")
        if not self.feed.applied:
            words.append("waiting for the phone's page (%d open)" % len(self.sockets) if self.sockets
                         else "waiting for the phone to open the page")
        else:
            age = self.feed.age_ms()
            if age is not None and age > QUIET_S * 1000 and not (page and (page.hidden or page.stopped)):
                words.append("no sample for %d s: the readings hold" % (age / 1000))
            words.append(self.feed.counts())
        if page is not None:
            words.append(self.sign_text(page))
        if self.flooded:
            words.append("%d messages over the rate dropped" % self.flooded)
        refused = sum(self.refused.values())
        if refused:
            words.append("%d refused (last: %s)" % (refused, self.last_refusal))
        return "%s: %s" % (head, ", ".join(words))

    def stats(self):
        s = self.feed.stats()
        page = self.pages.get(self.current) if self.current else None
        s.update(source=self.kind, addresses=self.addresses(), port=self.port, messages=self.messages,
                 posts=self.posts, flooded=self.flooded, refused=dict(self.refused),
                 sockets=len(self.sockets), connections=len(self.connections),
                 sign=page.sign if page else None, sign_by=page.sign_by if page else None,
                 hidden=page.hidden if page else None,
                 fingerprint=self.certificate.fingerprint if self.certificate else None,
                 status=self.status())
        return s

    def refuse(self, status, why):
        self.refused[why.split(":")[0]] += 1
        self.last_refusal = why
        return web.Response(status=status, text=why + "\n")

    # ------------------------------------------------------------------------------------------
    # HTTP

    def cookie_name(self):
        return "vantrelix-phone-%d" % self.port

    async def guard(self, request, handler):
        host = request.headers.get("Host", "")
        if host not in self.host_names:
            self.refresh_hosts()
            if host not in self.host_names:
                return self.refuse(403, "forbidden: not this PC's address")
        origin = request.headers.get("Origin")
        websocket = request.headers.get("Upgrade", "").lower() == "websocket"
        if origin is not None and origin != "https://" + host:
            return self.refuse(403, "forbidden: another site")
        if origin is None and (websocket or request.method != "GET"):
            return self.refuse(403, "forbidden: no origin")
        given = request.query.get("token")
        cookie = request.cookies.get(self.cookie_name())
        try:
            ok = any(t and hmac.compare_digest(t.encode("utf-8", "surrogateescape"), self.token.encode())
                     for t in (given, cookie))
        except (TypeError, ValueError):
            ok = False
        if not ok:
            return self.refuse(403, "forbidden: the page's address has a token; open the one printed")
        entry = self.connections.get(request.transport)
        if entry is not None:
            entry[1] = True
        return await answer(request, handler, given, websocket, self.cookie_name(), self.token, CSP, secure=True)

    # What aiohttp's @web.middleware marks (new-style: called with the request and the handler).
    guard.__middleware_version__ = 1

    async def page_file(self, request):
        name, kind = PAGE_FILES[request.path]
        with open(os.path.join(PAGE_DIR, name), "rb") as f:
            return web.Response(body=f.read(), content_type=kind)

    async def authority(self, request):
        # The content type under which iOS offers to install a profile.
        return web.Response(body=self.certificate.authority_der, content_type="application/x-x509-ca-cert",
                            headers={"Content-Disposition": 'attachment; filename="vantrelix-phone-page.crt"'})

    async def websocket(self, request):
        if len(self.sockets) >= MAX_SOCKETS:
            return self.refuse(503, "busy: %d pages are open already" % MAX_SOCKETS)
        ws = web.WebSocketResponse(max_msg_size=MAX_MESSAGE, autoping=True)
        await ws.prepare(request)
        self.sockets.add(ws)
        bucket = Bucket()
        # No heartbeat of aiohttp's (it sets a timer again at every message, a third of what a
        # message costs): the page says it is there every ALIVE_S, and a socket silent for
        # SILENT_S is closed (a phone gone from the network sends no close).
        client = {"ws": ws, "page": None, "sent": None, "sending": False, "heard": time.monotonic()}
        ws.vantrelix = client
        try:
            async for msg in ws:
                if msg.type != WSMsgType.TEXT:
                    if msg.type == WSMsgType.ERROR:
                        self.refused["too large or broken"] += 1
                        self.last_refusal = "a message too large or broken"
                    elif msg.type == WSMsgType.BINARY:
                        self.refused["binary"] += 1
                        self.last_refusal = "a binary message"
                    continue
                if not bucket.take():
                    self.flooded += 1
                    continue
                client["heard"] = time.monotonic()
                error = self.take(msg.data, client)
                if error:
                    self.refused[error.split(":")[0]] += 1
                    self.last_refusal = error
                if self.feed.pending:
                    self.feed.flush()
                if client["page"] is not None and client["sent"] is None:
                    self.push(client)
        finally:
            self.sockets.discard(ws)
        return ws

    async def post(self, request):
        if request.content_length is not None and request.content_length > MAX_POST:
            return self.refuse(413, "too large")
        try:
            body = await request.read()
        except web.HTTPRequestEntityTooLarge:
            return self.refuse(413, "too large")
        try:
            message = parse_json(body)
        except ValueError as e:
            return self.refuse(400, "not JSON: %s" % e)
        if not isinstance(message, dict) or not isinstance(message.get("m"), list) \
                or len(message["m"]) > POST_SAMPLES:
            return self.refuse(400, "not the page's message: no list m of at most %d" % POST_SAMPLES)
        self.posts += 1
        client = {"ws": None, "page": None}
        bucket = self.post_bucket = getattr(self, "post_bucket", None) or Bucket(RATE, BURST * 2)
        head = {k: v for k, v in message.items() if k != "m"}
        if head:
            error = self.take_message(head, client)
            if error:
                return self.refuse(400, error)
        for item in message["m"]:
            if not bucket.take():
                self.flooded += 1
                continue
            error = self.take_message(item, client)
            if error:
                self.refused[error.split(":")[0]] += 1
                self.last_refusal = error
        self.feed.flush()
        return web.json_response(self.page_state(client["page"]))

    # ------------------------------------------------------------------------------------------
    # Messages

    def take(self, text, client):
        if len(text) > MAX_MESSAGE:
            return "too large"
        try:
            message = parse_json(text)
        except ValueError as e:
            return "not JSON: %s" % e
        return self.take_message(message, client)

    def take_message(self, m, client):
        """One of the page's messages: {"page": ID, "origin": MS} (its hello), {"t": MS, "a": [X, Y, Z]}
        (a sample, m/s^2 or nulls), {"t": MS, "o": [BETA, GAMMA]} (its orientation),
        {"hidden": BOOL}, {"stop": true}, {"alive": true} (every ALIVE_S). An error text, or None."""
        self.messages += 1
        if not isinstance(m, dict):
            return "not the page's message: not an object"
        if "page" in m:
            page_id = m["page"]
            if not isinstance(page_id, str) or not 8 <= len(page_id) <= 40 or not page_id.isalnum():
                return "not the page's message: a bad page id"
            page = self.pages.get(page_id)
            if page is None:
                origin = m.get("origin")
                page = Page(page_id, origin if finite(origin) else None)
                self.pages[page_id] = page
                while len(self.pages) > PAGES_KEPT:
                    old, _ = self.pages.popitem(last=False)
                    if old == self.current:
                        self.current = None
            self.pages.move_to_end(page_id)
            client["page"] = page
            if isinstance(m.get("agent"), str):
                page.agent = m["agent"][:200]
            return None
        page = client["page"]
        if page is None:
            return "not the page's message: no hello first"
        page.seen = time.monotonic()
        if "a" in m:
            t, a = m.get("t"), m["a"]
            if not finite(t) or not isinstance(a, list) or len(a) != 3:
                return "not the page's message: a sample is {t, a: [x, y, z]}"
            if any(v is None for v in a):
                self.feed.dropped["null"] += 1
                return None
            if not all(finite(v) for v in a):
                self.feed.dropped["not a number"] += 1
                return None
            self.sample(page, float(t), [float(v) for v in a])
            return None
        if "o" in m:
            o = m["o"]
            if not isinstance(o, list) or len(o) != 2:
                return "not the page's message: an orientation is {t, o: [beta, gamma]}"
            if all(finite(v) for v in o) and -180 <= o[0] <= 180 and -90 <= o[1] <= 90:
                page.orientation = (float(o[0]), float(o[1]), time.monotonic())
            return None
        if "hidden" in m:
            if not isinstance(m["hidden"], bool):
                return "not the page's message: hidden is true or false"
            if m["hidden"] and not page.hidden:
                page.hidden_since = time.monotonic()
            page.hidden = m["hidden"]
            return None
        if "stop" in m:
            page.stopped = m["stop"] is True
            return None
        if "alive" in m:
            return None
        return "not the page's message: nothing the page sends"

    def sample(self, page, t, a):
        now = time.monotonic()
        page.hidden = False
        page.stopped = False
        if self.current != page.id:
            cur = self.pages.get(self.current) if self.current else None
            if cur is not None and now - cur.seen < QUIET_S and not cur.hidden and not cur.stopped:
                self.feed.dropped["another page streams"] += 1
                return
            if self.current is not None:
                self.feed.timeline.new_run()
            self.current = page.id
            page.last_t = None
        if page.last_t is not None and t <= page.last_t:
            self.feed.dropped["late" if t < page.last_t else "repeated"] += 1
            return
        page.last_t = t
        if page.first_at is None:
            page.first_at = now
        if page.sign is None:
            o = page.orientation
            # Browsers tell the orientation when it changes: the last one holds until then.
            if o is not None:
                page.votes += vote(a, expected_up(o[0], o[1]))
                if abs(page.votes) >= VOTES:
                    page.sign, page.sign_by = (1 if page.votes > 0 else -1), "orientation"
            if page.sign is None and o is None and now - page.first_at >= NO_ORIENTATION_S:
                page.sign, page.sign_by = 1, "assumed"
            if page.sign is None and now - page.first_at >= UNDECIDED_S:
                # A phone that never held still long enough: the votes it gave, else the standard.
                page.sign, page.sign_by = (-1 if page.votes < 0 else 1), "moving"
            if page.sign is None:
                page.held.append((t, a))
                if len(page.held) > HOLD_SAMPLES:
                    del page.held[0]
                    self.feed.dropped["before the sign was known"] += 1
                return
            held, page.held = page.held, []
            for ht, ha in held:
                self.apply(page, ht, ha)
        self.apply(page, t, a)

    def apply(self, page, t, a):
        s = page.sign
        x, y, z = a[0] * s, a[1] * s, a[2] * s
        self.feed.apply(self.feed.timeline.at(t), x, y, z)
        if self.on_sample is not None and page.origin is not None:
            self.on_sample((page.origin + t) / 1000.0, x, y, z)

    # ------------------------------------------------------------------------------------------
    # To the pages

    def page_state(self, page):
        rows = None
        if self.handset is not None:
            try:
                rows = self.handset()
            except Exception:
                rows = None
        return {"handset": rows, "rate": self.feed.rate(), "sign": self.sign_text(page),
                "driving": page is not None and page.id == self.current, "applied": self.feed.applied}

    def push(self, client):
        """The newest state to one page, one send at a time: a page that does not read is sent
        nothing more until it has, and closed after SEND_TIMEOUT_S."""
        if client.get("sending"):
            client["again"] = True
            return
        client["sending"] = True
        text = json.dumps(self.page_state(client["page"]))
        client["sent"] = text

        async def send():
            try:
                await asyncio.wait_for(client["ws"].send_str(text), SEND_TIMEOUT_S)
            except Exception:
                await client["ws"].close()
            finally:
                client["sending"] = False

        asyncio.ensure_future(send())

    async def tick(self):
        while True:
            await asyncio.sleep(STATE_PERIOD_S)
            now = time.monotonic()
            for ws in list(self.sockets):
                client = getattr(ws, "vantrelix", None)
                if client is not None and now - client["heard"] > SILENT_S and not ws.closed:
                    self.sockets.discard(ws)
                    asyncio.ensure_future(ws.close())
                    continue
                if client is not None and client["page"] is not None and not ws.closed:
                    text = json.dumps(self.page_state(client["page"]))
                    if text != client["sent"]:
                        self.push(client)
            now = time.monotonic()
            for transport, (started, trusted) in list(self.connections.items()):
                if not trusted and now - started > UNTRUSTED_S:
                    self.connections.pop(transport, None)
                    transport.abort()


def check_phone_page(text):
    """--phone-page [ADDR:]PORT, as --listen takes it."""
    try:
        return parse_listen(text)
    except LiveError:
        raise LiveError("--phone-page takes [ADDR:]PORT, a port 0-65535 (got '%s')" % text)


def check(text):
    """The registry's check: the text, once it is a good [ADDR:]PORT."""
    check_phone_page(text)
    return text


def make(where, send, save=None, flush=None, **opts):
    host, port = check_phone_page(where)
    return PhonePageSource(port, send, host, save, flush, **opts)


def session_rows(session):
    """What the handset shows, from a tools Session's newest frame."""
    def rows():
        f = session.frame
        if f is None or f.dialog is None:
            return None
        return dict((label, text) for _cid, label, text in f.rows)
    return rows
