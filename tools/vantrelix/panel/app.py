"""The panel's server: one aiohttp app (HTTP and the WebSocket on one port) behind the guard,
serving the page's files, its uploads and downloads, and the WebSocket that carries the state
and the window's pictures to the page and the page's requests to the controller.

make_app(server) builds the app for a Server, which takes any controller with the controller's
few attributes (see control.Front for what it is told), so the server can be tried on loopback
with a fake one."""

import asyncio
import json
import os
import re
import secrets
import signal
import struct
import time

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
STATS_KEPT = 2000


def clean_name(name):
    """A file name from the page, for showing only: no path, no control characters, not long."""
    name = str(name or "")
    name = re.split(r"[\\/]", name)[-1]
    name = "".join(c for c in name if c >= " " and c != "\x7f")
    return cut(name, 80) or "recording"


class Server:
    """The pages open on a controller (control.Panel, or a test's fake): what it publishes goes
    to each; their requests go through the verbs to it. uploads_dir: where uploads are kept."""

    def __init__(self, controller, bind="127.0.0.1", uploads_dir=None, token=None):
        self.controller = controller
        self.guard = Guard(bind, token)
        self.uploads_dir = uploads_dir
        self.clients = set()
        self.pictures = None
        self.picture = None             # (seq, png) of the last picture
        self.picture_times = {}         # seq -> the time its change was seen
        # For the bench: when each picture's change was drawn by the page, and when each of the
        # page's requests came (time.monotonic(), which is the machine's one clock).
        self.stats = {"picture_latency_ms": [], "pictures": 0, "requests": [],
                      "picture_server_ms": []}
        self.uploads = {}               # upload id -> {path, name, kind}
        self.upload_count = 0
        controller.front = self

    @property
    def token(self):
        return self.guard.token

    # -----------------------------------------------------------------------------------------
    # What the controller asks of its front

    def publish(self, state):
        asyncio.ensure_future(self.broadcast(json.dumps(state)))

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

    async def broadcast(self, data):
        for ws in list(self.clients):
            try:
                if isinstance(data, bytes):
                    await ws.send_bytes(data)
                else:
                    await ws.send_str(data)
            except (ConnectionError, RuntimeError):
                self.clients.discard(ws)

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
        asyncio.ensure_future(self.broadcast(struct.pack(">I", seq) + png))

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
        os.makedirs(self.uploads_dir, exist_ok=True)
        path = os.path.join(self.uploads_dir, "upload-%d-%s.%s" % (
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
        self.controller.message("received %s (%d bytes)" % (name, size))
        return web.json_response({"upload": upload_id, "name": name, "kind": kind})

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
                                  "pid": os.getpid()})

    async def websocket(self, request):
        ws = web.WebSocketResponse(heartbeat=20, max_msg_size=1 << 16)
        await ws.prepare(request)
        self.clients.add(ws)
        try:
            await ws.send_str(json.dumps(self.controller.state()))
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
                if data.get("do") == "shown":
                    self.shown(data.get("seq"))
                    continue
                requests = self.stats["requests"]
                requests.append([time.monotonic(), str(data.get("do"))])
                del requests[:-STATS_KEPT]
                error = verbs.do(self.controller, data, self.uploads)
                if error:
                    await ws.send_str(json.dumps({"type": "refused", "text": error}))
                self.controller.wake()
        finally:
            self.clients.discard(ws)
        return ws

    async def close(self):
        """The pages told the panel has stopped; the uploads removed."""
        for ws in list(self.clients):
            await ws.close()
        for info in self.uploads.values():
            try:
                os.remove(info["path"])
            except OSError:
                pass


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


async def serve(args):
    """./vantrelix panel: the server up on its port, the controller's session run, both ended.
    Its exit status."""
    from .control import Panel

    panel = Panel(args)
    panel.prepare()
    server = Server(panel, args.bind, args.uploads)
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        loop.add_signal_handler(sig, panel.request_quit)
    runner = web.AppRunner(make_app(server), access_log=None, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, args.bind, args.port, reuse_address=False)
    try:
        await site.start()
    except OSError as e:
        await runner.cleanup()
        say("cannot serve the panel on %s port %d: %s (--port N picks another)" % (
            args.bind, args.port, e.strerror or e))
        return 1
    port = server.guard.port = site._server.sockets[0].getsockname()[1]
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
