"""SensorServer (Android) on loopback, for the live feed's tests and bench: the app's WebSocket
server, /sensor/connect?type=android.sensor.accelerometer giving one text message per sensor event
in the app's own format ({"values":[x,y,z],"timestamp":NS,"accuracy":N}, m/s^2 with gravity, the
nanoseconds since the phone booted), and the app's close codes for what it cannot serve (4001 no
such sensor, 4002 an unsupported request, 4003 a parameter missing, 4004 the server stopped by the
user, 4005 a connection closed by the user, 4006-4008 a bad list of types).

It plays a recording (fake_phones.Recording) at the sampling rate set, one event per sample while a
client is connected, and does on request what the app and the phone do: the server stopped and
started again, a connection closed in the app, a connection dropped with no close frame (the Wi-Fi
gone), silence (the screen off: no sensor events), bursts (Wi-Fi power save holding the events and
letting them go at once), junk of every kind, and another sampling rate.

`python3 fake_sensorserver.py SECONDS RATE` serves for the bench: it prints its URL, plays until a
line comes on stdin, then prints as JSON when it sent each sample (time.monotonic)."""

import asyncio
import json
import os
import socket
import sys
import threading
import time

from aiohttp import web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_phones import turning  # noqa: E402

PATH = "/sensor/connect"
ACCELEROMETER = "android.sensor.accelerometer"
# The reasons the app gives with its codes.
REASONS = {4001: "Sensor not found", 4002: "unsupported request", 4003: "<type> param required",
           4004: "Server stopped", 4005: "Connection closed by user", 4006: "Syntax error in <types> JSON array",
           4007: "Too few sensors in <types>", 4008: "No sensor specified"}

JUNK = {
    "not JSON": ("text", "values=1,2,3"),
    "binary": ("binary", b"\x00\x01\x02\x03"),
    "not 3 values": ("text", '{"values":[0.1,9.8],"timestamp":%d,"accuracy":3}'),
    "strings for numbers": ("text", '{"values":["0.1","0.2","9.8"],"timestamp":%d,"accuracy":3}'),
    "no timestamp": ("text", '{"values":[0.1,0.2,9.8],"accuracy":3}'),
    "over 4 KiB": ("text", '{"values":[0.1,0.2,9.8],"timestamp":%d,"accuracy":3,"pad":"' + "x" * 5000 + '"}'),
}


def event_text(values, ns, accuracy=3):
    """One event as the app writes it (org.json: no spaces, doubles as Java prints them)."""
    return '{"values":[%s],"timestamp":%d,"accuracy":%d}' % (",".join(repr(float(v)) for v in values),
                                                            ns, accuracy)


class FakeSensorServer:
    def __init__(self, recording, rate=100, has_accelerometer=True, sign=1):
        self.recording = recording
        self.period_ns = int(1e9 / rate)
        self.has_accelerometer = has_accelerometer
        self.sign = sign                 # -1: a phone that reports the opposite sign
        self.boot_ns = 3_600_000_000_000  # the phone up an hour
        self.clock_ns = 0                # the phone's time of the next event
        self.next = 0                    # the recording's next sample
        self.sent = {}                   # index -> monotonic time its message was written
        self.ns_of = {}                  # index -> the event's timestamp
        self.close_with = None           # a code every connection is closed with at once
        self.clients = set()
        self.closing = {}                # ws -> set once a close of ours is written
        self.connections = 0             # WebSocket connections opened
        self.refused_while_stopped = 0   # connections tried while the server was stopped
        self.requests = []               # the paths and queries asked
        self.silent_until = 0.0
        self.holding = None              # a burst: the events held, let go at its end
        self.hold_until = 0.0
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.port = None
        self.runner = None
        self.producer = None
        self.stopped = None              # the stand-in listener while the server is stopped
        self.call(self._start())

    @property
    def url(self):
        return "ws://127.0.0.1:%d" % self.port

    def call(self, coroutine, timeout=15):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    async def _start(self):
        app = web.Application()
        app.router.add_get("/{path:.*}", self._connect)
        self.runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await self.runner.setup()
        site = web.TCPSite(self.runner, "127.0.0.1", self.port or 0, reuse_address=True, shutdown_timeout=0.2)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]
        if self.producer is None:
            self.producer = asyncio.ensure_future(self._produce())

    async def _connect(self, request):
        self.requests.append(request.path_qs)
        ws = web.WebSocketResponse(autoping=True)
        await ws.prepare(request)
        self.connections += 1
        # The app takes the connection, then closes it with a code when it cannot serve it.
        code = None
        if request.path == "/sensors/connect":
            types = request.query.get("types")
            if types is None:
                code = 4003
            else:
                try:
                    listed = json.loads(types)
                except ValueError:
                    listed = None
                code = 4006 if not isinstance(listed, list) else 4008 if not listed else 4001
        elif request.path != PATH:
            code = 4002
        elif "type" not in request.query:
            code = 4003
        elif request.query["type"] != ACCELEROMETER or not self.has_accelerometer:
            code = 4001
        if code is None and self.close_with is not None:
            code = self.close_with
        if code is not None:
            await ws.close(code=code, message=REASONS.get(code, "").encode())
            return ws
        self.clients.add(ws)
        try:
            async for _ in ws:          # the app reads nothing a client sends
                pass
            # A close of ours ends the loop before its frame is written; the handler's end
            # would close with 1000 first.
            closing = self.closing.get(ws)
            if closing is not None:
                await closing.wait()
        finally:
            self.clients.discard(ws)
            self.closing.pop(ws, None)
        return ws

    async def _close(self, ws, code):
        self.closing[ws] = asyncio.Event()
        try:
            await ws.close(code=code, message=REASONS.get(code, "").encode())
        finally:
            self.closing[ws].set()

    async def _produce(self):
        """The sensor's events at the sampling rate while a client is connected."""
        start = time.monotonic()
        made = 0
        while True:
            made += 1
            due = start + made * self.period_ns / 1e9
            await asyncio.sleep(max(0.0, due - time.monotonic()))
            now = time.monotonic()
            if now < self.silent_until:
                # The screen off: the sensor makes nothing, the phone's clock goes on.
                self.clock_ns += self.period_ns
                continue
            if not self.clients or self.next >= len(self.recording):
                continue
            i = self.next
            self.next += 1
            ns = self.boot_ns + self.clock_ns
            self.clock_ns += self.period_ns
            self.ns_of[i] = ns
            text = event_text(tuple(self.sign * v for v in self.recording.force(i)), ns)
            if self.holding is not None:
                self.holding.append((i, text))
                if now < self.hold_until:
                    continue
                held, self.holding = self.holding, None
                await self._send_all(held)
            else:
                await self._send_all([(i, text)])

    async def _send_all(self, events):
        for ws in list(self.clients):
            for i, text in events:
                try:
                    await ws.send_str(text)
                except (ConnectionError, RuntimeError):
                    break
                self.sent.setdefault(i, time.monotonic())

    # -- what the user and the phone do ----------------------------------------------------------

    def set_rate(self, rate):
        """Another sampling rate in the app's settings (it applies to connections made after)."""
        self.period_ns = int(1e9 / rate)
        self.loop.call_soon_threadsafe(self._restart_producer)

    def _restart_producer(self):
        if self.producer is not None:
            self.producer.cancel()
        self.producer = asyncio.ensure_future(self._produce())

    def silence(self, seconds):
        self.silent_until = time.monotonic() + seconds

    def burst(self, seconds):
        """Wi-Fi power save: the events of seconds held, then sent at once."""
        def hold():
            self.holding = []
            self.hold_until = time.monotonic() + seconds
        self.loop.call_soon_threadsafe(hold)

    def junk(self, kind):
        way, data = JUNK[kind]
        if "%d" in str(data):
            data = data % (self.boot_ns + self.clock_ns)

        async def send():
            for ws in list(self.clients):
                await (ws.send_bytes(data) if way == "binary" else ws.send_str(data))
        self.call(send())

    def flood(self, count):
        """count events sent at once, as no phone does (each with a time of its own)."""
        async def send():
            for ws in list(self.clients):
                for k in range(count):
                    await ws.send_str(event_text((0.0, 0.0, 9.8), self.boot_ns + self.clock_ns + k))
        self.call(send())

    def vanish(self):
        """The phone gone from the network with nothing said: no more events, and no pong to a
        ping (what it is sent is no longer read)."""
        async def vanish():
            for ws in list(self.clients):
                self.clients.discard(ws)
                ws._req.transport.pause_reading()
        self.call(vanish())

    def close_all(self, code):
        """The app closes every connection with code (4005: the user closed it in the app)."""
        async def close():
            for ws in list(self.clients):
                await self._close(ws, code)
        self.call(close())

    def drop(self):
        """Every connection gone with no close frame (the phone off the Wi-Fi, the app killed)."""
        async def drop():
            for ws in list(self.clients):
                self.clients.discard(ws)
                ws._req.transport.abort()
        self.call(drop())

    def stop_server(self, seconds):
        """The user stops the server (every connection closed with 4004), and starts it again
        after seconds; connections tried meanwhile are refused and counted."""
        self.call(self._stop_server(seconds), timeout=seconds + 15)

    async def _stop_server(self, seconds):
        for ws in list(self.clients):
            await self._close(ws, 4004)
        await self.runner.cleanup()
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.port))
        listener.listen(16)
        listener.setblocking(False)
        loop = asyncio.get_running_loop()
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                conn, _ = await asyncio.wait_for(loop.sock_accept(listener), deadline - time.monotonic())
            except asyncio.TimeoutError:
                break
            self.refused_while_stopped += 1
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            conn.close()
        listener.close()
        await self._start()

    def stop(self):
        async def end():
            if self.producer is not None:
                self.producer.cancel()
            for ws in list(self.clients):
                await ws.close()
            await self.runner.cleanup()
        try:
            self.call(end())
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(5)


def serve(argv):
    seconds, rate = float(argv[0]), float(argv[1])
    phone = FakeSensorServer(turning(seconds), rate=rate)
    print(phone.url, flush=True)
    sys.stdin.readline()
    sent = dict(phone.sent)
    phone.stop()
    print(json.dumps(sent), flush=True)


if __name__ == "__main__":
    serve(sys.argv[1:])
