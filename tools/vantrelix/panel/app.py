"""The panel's server: one aiohttp app (HTTP and the WebSocket on one port) behind the guard,
serving the page's files, its uploads and downloads, and the WebSocket that carries the state
and the window's pictures to the page and the page's requests to the controller.

make_app(server) builds the app for a Server, which takes any controller with the controller's
few attributes (see control.Front for what it is told), so the server can be tried on loopback
with a fake one."""

import asyncio
import collections
import json
import os
import re
import secrets
import signal
import socket
import struct
import time
import urllib.parse

from aiohttp import WSMsgType, web

from ..session import cut
from . import say, verbs
from .guard import Guard
from .pictures import Pictures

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
# What one run keeps of the uploads: the newest, the one playing kept too.
UPLOADS_KEPT = 8
UPLOADS_BYTES_KEPT = 256 * 1024 * 1024
# An upload that sends nothing for this long is abandoned.
UPLOAD_IDLE_S = 30
STATS_KEPT = 2000
PAGES_LIMIT = 16
# A page that takes nothing of what it is sent for this long has stopped reading (a laptop
# asleep, a stalled tunnel): it is let go, so that it holds nothing up.
SEND_TIMEOUT_S = 5
# How long a page is given to see the panel's close before its connection is cut.
CLOSE_PAGE_S = 0.5
NOTES_KEPT = 16
# What the system may buffer for a page's connection (it doubles this for its own use): a few
# seconds of pictures, not the megabytes it would grow to for a page that stopped reading.
PAGE_SEND_BUFFER = 128 * 1024


def clean_name(name):
    """A file name from the page (as its X-File-Name, percent-encoded since a header carries only
    Latin-1), for showing only: no path, no control characters, not long."""
    name = urllib.parse.unquote(str(name or ""), errors="replace")
    name = re.split(r"[\\/]", name)[-1]
    name = "".join(c for c in name if c >= " " and c != "\x7f" and not "\ud800" <= c <= "\udfff")
    return cut(name, 80) or "recording"


class Bucket:
    """A rate of per_s a second with bursts of up to burst."""

    def __init__(self, per_s, burst):
        self.per_s, self.burst = per_s, burst
        self.level, self.at = float(burst), time.monotonic()

    def take(self):
        now = time.monotonic()
        self.level = min(self.burst, self.level + (now - self.at) * self.per_s)
        self.at = now
        if self.level < 1:
            return False
        self.level -= 1
        return True


class Page:
    """One open page: what is to be sent to it, bounded (the newest state and the newest picture
    only, as each stands for the one before; a few refusals), sent by a task of its own whose
    each send gives up after send_timeout; and how often it may ask for each verb."""

    def __init__(self, ws, transport, send_timeout):
        self.ws = ws
        self.transport = transport
        self.send_timeout = send_timeout
        self.state = None
        self.picture = None
        self.notes = collections.deque(maxlen=NOTES_KEPT)
        self.wanted = asyncio.Event()
        self.buckets = {}
        self.refused_fast_at = {}       # verb name -> when its rate was last said
        self.dropped = 0            # states and pictures a newer one stood for before they went
        self.stalled = False
        self.task = None

    def put_state(self, text):
        if self.state is not None:
            self.dropped += 1
        self.state = text
        self.wanted.set()

    def put_picture(self, data):
        if self.picture is not None:
            self.dropped += 1
        self.picture = data
        self.wanted.set()

    def put_note(self, text):
        self.notes.append(text)
        self.wanted.set()

    def allowed(self, verb):
        bucket = self.buckets.get(verb.name)
        if bucket is None:
            bucket = self.buckets[verb.name] = Bucket(verb.per_s, verb.burst)
        return bucket.take()

    def next(self):
        if self.notes:
            return self.notes.popleft()
        if self.state is not None:
            data, self.state = self.state, None
            return data
        if self.picture is not None:
            data, self.picture = self.picture, None
            return data
        return None

    async def pump(self):
        """Sends until the page goes or stops reading; True if it stopped reading."""
        while True:
            await self.wanted.wait()
            self.wanted.clear()
            while True:
                data = self.next()
                if data is None:
                    break
                send = self.ws.send_bytes(data) if isinstance(data, bytes) else self.ws.send_str(data)
                try:
                    await asyncio.wait_for(send, self.send_timeout)
                except asyncio.TimeoutError:
                    self.stalled = True
                    return True
                except (ConnectionError, RuntimeError):
                    return False

    def cut(self):
        """Ends its connection at once, whatever it holds unsent."""
        if self.transport is not None:
            self.transport.abort()


class Server:
    """The pages open on a controller (control.Panel, or a test's fake): what it publishes goes
    to each; their requests go through the verbs to it. uploads_dir: where uploads are kept."""

    def __init__(self, controller, bind="127.0.0.1", uploads_dir=None, token=None,
                 send_timeout=SEND_TIMEOUT_S, upload_idle=UPLOAD_IDLE_S):
        self.controller = controller
        self.guard = Guard(bind, token)
        self.uploads_dir = uploads_dir
        self.send_timeout = send_timeout
        self.upload_idle = upload_idle
        self.clients = {}               # WebSocketResponse -> Page
        self.pictures = None
        self.picture = None             # (seq, png) of the last picture
        self.picture_times = {}         # seq -> the time its change was seen
        # For the bench: when each picture's change was drawn by the page, and when each of the
        # page's requests came (time.monotonic(), which is the machine's one clock).
        self.stats = {"picture_latency_ms": [], "pictures": 0, "requests": [],
                      "picture_server_ms": []}
        self.uploads = collections.OrderedDict()   # upload id -> {path, name, kind, size}, oldest first
        self.upload_count = 0
        self.playing_upload = None      # the upload id played last
        self.closing = False
        controller.front = self

    @property
    def token(self):
        return self.guard.token

    # -----------------------------------------------------------------------------------------
    # What the controller asks of its front

    def publish(self, state):
        self.broadcast(json.dumps(state))

    def pages_open(self):
        return bool(self.clients)

    def window(self, xid):
        if self.pictures is not None:
            self.pictures.follow(xid)

    def session_up(self, display):
        self.pictures = Pictures(display, self.on_picture)
        self.pictures.start()

    def stopping(self):
        if self.pictures is not None:
            # An error of theirs came before the stop (one after it is the display going).
            if self.pictures.error:
                say("the window's pictures stopped: %s" % self.pictures.error)
            self.pictures.stop()

    # -----------------------------------------------------------------------------------------
    # To the pages

    def broadcast(self, data):
        """data (a state's text or a picture's bytes) to every page, waiting for none."""
        for page in self.clients.values():
            if isinstance(data, bytes):
                page.put_picture(data)
            else:
                page.put_state(data)

    def on_picture(self, seq, png, changed_at):
        # On the pictures' thread.
        self.controller.loop.call_soon_threadsafe(self._picture_ready, seq, png, changed_at)

    def _picture_ready(self, seq, png, changed_at):
        self.picture = (seq, png)
        self.picture_times[seq] = changed_at
        server = self.stats["picture_server_ms"]
        server.append((time.monotonic() - changed_at) * 1000)
        del server[:-STATS_KEPT]
        for old in [k for k in self.picture_times if k < seq - 50]:
            del self.picture_times[old]
        self.stats["pictures"] += 1
        self.broadcast(struct.pack(">I", seq) + png)

    def shown(self, seq):
        """The page's word that it has drawn picture seq."""
        if isinstance(seq, int) and seq in self.picture_times:
            latency = (time.monotonic() - self.picture_times.pop(seq)) * 1000
            lat = self.stats["picture_latency_ms"]
            lat.append(latency)
            del lat[:-STATS_KEPT]

    # -----------------------------------------------------------------------------------------
    # Routes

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
        os.makedirs(self.uploads_dir, mode=0o700, exist_ok=True)
        path = os.path.join(self.uploads_dir, "upload-%d-%s.%s" % (
            self.upload_count, secrets.token_hex(4), "scenario" if kind == "scenario" else "csv"))
        # Written under a name of its own until the whole of it has come, then given its name:
        # an upload cut off, abandoned or refused leaves nothing.
        part = path + ".part"
        size = 0
        done = False
        try:
            fd = os.open(part, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "wb") as out:
                while True:
                    try:
                        chunk = await asyncio.wait_for(request.content.readany(), self.upload_idle)
                    except asyncio.TimeoutError:
                        return web.json_response({"error": "the upload stopped coming (nothing for %g s)"
                                                  % self.upload_idle}, status=408)
                    if not chunk:
                        break
                    size += len(chunk)
                    if size > UPLOAD_LIMIT:
                        return web.json_response({"error": "a recording is at most 64 MiB"}, status=413)
                    out.write(chunk)
            if request.content_length is not None and size != request.content_length:
                return web.json_response({"error": "the upload was cut off"}, status=400)
            if size == 0:
                return web.json_response({"error": "the file is empty"}, status=400)
            os.rename(part, path)
            done = True
        except OSError as e:
            return web.json_response({"error": "cannot keep the upload: %s" % (e.strerror or e)}, status=500)
        finally:
            if not done:
                try:
                    os.remove(part)
                except OSError:
                    pass
        # A trace's times come from the service as it plays, a scenario's once it is read.
        self.uploads[upload_id] = {"path": path, "name": name, "kind": kind, "size": size}
        self.prune_uploads()
        self.controller.message("received %s (%d bytes)" % (name, size))
        return web.json_response({"upload": upload_id, "name": name, "kind": kind})

    def prune_uploads(self):
        """At most UPLOADS_KEPT uploads of UPLOADS_BYTES_KEPT in all: the oldest go, but for the
        one played last (the service may be reading it)."""
        while (len(self.uploads) > UPLOADS_KEPT
               or sum(u["size"] for u in self.uploads.values()) > UPLOADS_BYTES_KEPT):
            old = next((k for k in self.uploads if k != self.playing_upload), None)
            if old is None or len(self.uploads) == 1:
                break
            info = self.uploads.pop(old)
            try:
                os.remove(info["path"])
            except OSError:
                pass

    async def download(self, request):
        path = self.controller.files.get(request.match_info["id"])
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
                                  "dropped": sum(p.dropped for p in self.clients.values()),
                                  "pid": os.getpid()})

    async def websocket(self, request):
        if self.closing:
            return web.Response(status=503, text="the panel is stopping\n")
        if len(self.clients) >= PAGES_LIMIT:
            return web.Response(status=503, text="too many pages open (at most %d)\n" % PAGES_LIMIT)
        ws = web.WebSocketResponse(heartbeat=20, max_msg_size=1 << 16)
        sock = request.transport.get_extra_info("socket") if request.transport is not None else None
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, PAGE_SEND_BUFFER)
        await ws.prepare(request)
        page = Page(ws, request.transport, self.send_timeout)
        self.clients[ws] = page
        page.put_state(json.dumps(self.controller.state()))
        if self.picture is not None:
            page.put_picture(struct.pack(">I", self.picture[0]) + self.picture[1])
        page.task = asyncio.ensure_future(self.pump(page))
        try:
            async for msg in ws:
                if msg.type == WSMsgType.TEXT:
                    self.request(page, msg.data)
        finally:
            self.clients.pop(ws, None)
            page.task.cancel()
        return ws

    async def pump(self, page):
        if await page.pump():
            # It took nothing for send_timeout: it holds its connection no longer.
            say("a page took nothing the panel sent for %g s: let go of it" % self.send_timeout)
            self.clients.pop(page.ws, None)
            page.cut()

    def request(self, page, text):
        """One of the page's messages: checked by the verbs' table, done, or refused in words;
        nothing it sends ends its connection."""
        try:
            verb, fields = verbs.parse(text)
            if not page.allowed(verb):
                # Said once a second, however many come.
                now = time.monotonic()
                if now - page.refused_fast_at.get(verb.name, 0.0) >= 1:
                    page.refused_fast_at[verb.name] = now
                    raise verbs.Refused("too many %s requests: at most %g a second" % (verb.name, verb.per_s))
                return
            if self.controller.quitting and not verb.while_quitting:
                raise verbs.Refused("the panel is stopping")
            if verb.name != "shown":
                requests = self.stats["requests"]
                requests.append([time.monotonic(), verb.name])
                del requests[:-STATS_KEPT]
            verb.run(self, fields)
        except verbs.Refused as e:
            page.put_note(json.dumps({"type": "refused", "text": str(e)}))
        except Exception as e:      # a fault of the panel's own: said, the page kept
            say("a request from the page failed: %s: %s" % (type(e).__name__, e))
            page.put_note(json.dumps({"type": "refused", "text": "the panel could not do that (%s)"
                                      % type(e).__name__}))
        self.controller.wake()

    async def close(self):
        """The pages told the panel has stopped (each given CLOSE_PAGE_S, then cut); the
        uploads removed."""
        self.closing = True
        pages = list(self.clients.values())
        for page in pages:
            page.task.cancel()

        async def close(page):
            try:
                await asyncio.wait_for(page.ws.close(), CLOSE_PAGE_S)
            except (asyncio.TimeoutError, ConnectionError, RuntimeError):
                page.cut()
        await asyncio.gather(*(close(p) for p in pages))
        for page in pages:
            # One that has not taken what it was sent will not take the close either.
            if page.transport is not None and page.transport.get_write_buffer_size() > 0:
                page.cut()
        for info in self.uploads.values():
            try:
                os.remove(info["path"])
            except OSError:
                pass
        self.uploads.clear()


def make_app(server):
    app = web.Application(middlewares=[server.guard.middleware], client_max_size=UPLOAD_LIMIT + 1)
    app.router.add_get("/", server.page)
    app.router.add_get("/ws", server.websocket)
    app.router.add_get("/lib/{name}", server.library)
    app.router.add_post("/upload", server.upload)
    app.router.add_get("/download/{id}", server.download)
    app.router.add_get("/stats", server.stats_page)
    app.router.add_get("/favicon.ico", server.icon)
    app.router.add_get("/{name}", server.page)
    return app


async def start(server, bind, port):
    """The app of server served on bind:port (0: any free port); its runner, its port. The
    address is taken again at once after a run whose pages were open (their closed connections
    linger a minute); a connection still open when it stops is cut after a second."""
    runner = web.AppRunner(make_app(server), access_log=None, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, bind, port, reuse_address=True, shutdown_timeout=1.0)
    try:
        await site.start()
    except BaseException:
        await runner.cleanup()
        raise
    port = server.guard.port = site._server.sockets[0].getsockname()[1]
    return runner, port


def quiet_about_pages(loop, context):
    """A page's connection that went (reset, cut) is no news for the terminal; anything else is."""
    if isinstance(context.get("exception"), ConnectionError):
        return
    loop.default_exception_handler(context)


async def serve(args, controller=None):
    """./vantrelix panel: the server up on its port, the controller's session run, both ended.
    Its exit status. controller: made from args (control.Panel, or a test's fake)."""
    if controller is None:
        from .control import Panel as controller

    panel = controller(args)
    panel.prepare()
    server = Server(panel, args.bind, args.uploads)
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(quiet_about_pages)
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        loop.add_signal_handler(sig, panel.request_quit)
    try:
        runner, port = await start(server, args.bind, args.port)
    except OSError as e:
        say("cannot serve the panel on %s port %d: %s (--port N picks another)" % (
            args.bind, args.port, e.strerror or e))
        return 1
    host = args.bind if args.bind not in ("0.0.0.0", "::") else "127.0.0.1"
    if ":" in host:
        host = "[%s]" % host
    if not server.guard.loopback_bind():
        say("the panel is open to the network (--bind %s): anyone who can reach this machine's "
            "port %d and has the address with its token can drive the handset" % (args.bind, port))
    say("panel at http://%s:%d/?token=%s (Ctrl-C stops it)" % (host, port, server.token))
    try:
        rc = await panel.run()
    finally:
        await server.close()
        await runner.cleanup()
    return rc
