"""Phones on loopback for the live feed's tests and bench: a phyphox with "Allow remote access" on
in its "Acceleration with g" experiment, and a Sensor Logger pushing its samples over HTTP, each
speaking the app's own format, playing a recording at its own pace, and made to do on request
what the real apps do (a pause, a clear, another experiment, a lost, cut or slow answer, the phone
gone and back; messages out of order, twice, junk, a gap).

A recording here is a list of samples of the handset's milli-g (whole numbers, the gravity
vector), each one telling its index apart from every other by its three tilts alone, and even a
frame read while the viewer was changing its rows maps to one of the two samples or to none
(see coded_sample). The phones send the force felt, in m/s^2.
"""

import asyncio
import bisect
import http.client
import json
import socket
import sys
import threading
import time
import uuid

from aiohttp import web

G = 9.80665
CODE = 61   # a prime: the third tilt is a checksum of the other two


def coded_sample(i, pose):
    """Sample i of a pose (a preset's milli-g): a wobble of at most 30 mg whose x and y give i
    modulo 61*61 and whose z is their checksum, so that taking one or two rows from another
    sample gives a triple no sample has, or that other sample's own."""
    code = i % (CODE * CODE)
    cx, cy = code % CODE, code // CODE
    cz = (cx + 3 * cy) % CODE
    return (pose[0] + cx - 30, pose[1] + cy - 30, pose[2] + cz - 30)


POSES = {"face-up": (0, 0, -1000), "portrait": (0, -1000, 0), "landscape": (-1000, 0, 0),
         "reverse-landscape": (1000, 0, 0), "upside-down": (0, 1000, 0), "face-down": (0, 0, 1000)}
NAMES = {"face-up": "FaceUp", "portrait": "Portrait", "landscape": "Landscape",
         "reverse-landscape": "Rev.Landscape", "upside-down": "UpsideDown", "face-down": "FaceDown"}


class Recording:
    """Samples of poses held in turn: mg[i] the handset's milli-g, pose_of[i] its pose name."""

    def __init__(self, segments, rate=200, unique=True):
        self.rate = rate
        self.mg, self.pose_of = [], []
        for name, seconds in segments:
            for _ in range(int(seconds * rate)):
                i = len(self.mg)
                self.mg.append(coded_sample(i, POSES[name]))
                self.pose_of.append(name)
        self.index = {}
        for i, s in enumerate(self.mg):
            # Past 61*61 samples a pose's tilts come round again: a long one only drives.
            assert not unique or s not in self.index, "sample %d repeats sample %d" % (i, self.index[s])
            self.index.setdefault(s, i)

    def __len__(self):
        return len(self.mg)

    def force(self, i):
        """Sample i as a phone app gives it: the force felt, m/s^2."""
        return tuple(-v * G / 1000 for v in self.mg[i])

    def find(self, tilts):
        """The index of the sample with these tilts (TiltX, TiltY, TiltZ), or None."""
        return self.index.get(tuple(tilts))


def phyphox_number(v):
    """A number as phyphox writes it in its JSON: 9.8066502E0, NaN as null."""
    if v is None:
        return "null"
    mantissa, exponent = ("%.7E" % v).split("E")
    return "%sE%d" % (mantissa, int(exponent))


class _Loop:
    """An event loop on a thread of its own."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def call(self, coroutine, timeout=10):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)


class FakePhyphox:
    """phyphox's remote access on 127.0.0.1: /config, /get, /control, /meta, /time."""

    def __init__(self, recording, experiment="accelerometer", nulls=(), history_s=0):
        self.recording = recording
        # An experiment that has run history_s before the recording: the phone lying still face
        # up, at the recording's rate. Its samples are made as they are asked for, not kept.
        self.history = int(history_s * recording.rate)
        self.answer_values = []          # values a buffer each /get answered
        self.experiment = experiment
        self.nulls = set(nulls)          # samples whose y the app has as null (NaN)
        self.lock = threading.Lock()
        self.session = uuid.uuid4().hex[:8]
        self.measuring = False
        self.next = 0                    # the recording's next sample
        self.t = []                      # the buffers: the phone's time, x, y, z
        self.x, self.y, self.z = [], [], []
        self.which = []                  # the recording's index of each buffered sample
        self.phone_time = self.history / recording.rate   # the time the next sample gets
        self.run_start = None            # monotonic time the measurement (re)started
        self.run_first = 0               # samples made before it in this run
        self.had = {}                    # index -> monotonic time it was in the buffer
        self.delivered = []              # indices the app sent whole in answers that went out
        self.force_full = False
        self.faults = []                 # the next answers' faults: "lost", "cut", "slow", "unequal",
        #                                  "far", "back", "text" (one time of the answer spoiled)
        self.unequal_every = 3           # every third answer has one time more than values
        self.answers = 0
        self.starts = 0                  # /control?cmd=start received
        self.gets = 0
        self.refused_while_gone = 0      # connections made while the phone was gone
        self.gone = None
        self.loop = _Loop()
        self.port = None
        self.runner = None
        self.producer = None
        self.loop.call(self._start())

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    async def _start(self, port=0):
        app = web.Application()
        app.router.add_get("/config", self._config)
        app.router.add_get("/get", self._get)
        app.router.add_get("/control", self._control)
        app.router.add_get("/meta", self._meta)
        app.router.add_get("/time", self._time)
        self.runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await self.runner.setup()
        site = web.TCPSite(self.runner, "127.0.0.1", port or self.port or 0, reuse_address=True,
                           shutdown_timeout=0.2)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]
        if self.producer is None:
            self.producer = asyncio.ensure_future(self._produce())

    async def _produce(self):
        # The sensor's samples go into the buffers at the recording's rate while measuring.
        while True:
            await asyncio.sleep(0.002)
            with self.lock:
                if not self.measuring or self.next >= len(self.recording):
                    continue
                due = self.run_first + int((time.monotonic() - self.run_start) * self.recording.rate) + 1
                while self._length() < due and self.next < len(self.recording):
                    i = self.next
                    self.next += 1
                    fx, fy, fz = self.recording.force(i)
                    self.t.append(self.phone_time)
                    self.x.append(fx)
                    self.y.append(None if i in self.nulls else fy)
                    self.z.append(fz)
                    self.which.append(i)
                    self.had[i] = time.monotonic()
                    self.phone_time += 1.0 / self.recording.rate

    def _begin_run(self):
        self.run_start = time.monotonic()
        self.run_first = self._length()

    # -- what the app serves ----------------------------------------------------------------

    async def _config(self, request):
        source = self.experiment
        title = {"accelerometer": "Acceleration with g",
                 "linear_acceleration": "Acceleration (without g)"}.get(source, "Light")
        config = {"crc32": "5ac1e0b7", "title": title, "localTitle": title, "category": "Raw Sensors",
                  "buffers": [{"name": n, "size": 0} for n in ("accX", "accY", "accZ", "acc", "acc_time")],
                  "inputs": [{"source": source, "outputs": [{"x": "accX"}, {"y": "accY"}, {"z": "accZ"},
                                                             {"abs": "acc"}, {"t": "acc_time"}]}],
                  "export": [{"set": "Raw Data", "sources": [{"label": "Time (s)", "buffer": "acc_time"}]}]}
        return web.Response(text=json.dumps(config), content_type="application/json")

    async def _meta(self, request):
        return web.json_response({"deviceModel": "Fake", "deviceBrand": "Loopback", "version": "1.1.16"})

    async def _time(self, request):
        return web.json_response([{"event": "START", "experimentTime": 0.0, "systemTime": time.time()}])

    async def _control(self, request):
        cmd = request.query.get("cmd")
        with self.lock:
            if cmd == "start":
                self.starts += 1
                if not self.measuring:
                    self.measuring = True
                    self._begin_run()
            elif cmd == "stop":
                self.measuring = False
            elif cmd == "clear":
                self._clear()
        return web.json_response({"result": cmd in ("start", "stop", "clear")})

    def _length(self):
        return self.history + len(self.t)

    def _time_of(self, k):
        return k / self.recording.rate if k < self.history else self.t[k - self.history]

    def _value(self, name, k):
        if k < self.history:
            return G if name == "accZ" else 0.0
        return {"accX": self.x, "accY": self.y, "accZ": self.z}[name][k - self.history]

    def _select(self, value, full):
        """The indices of the buffers that answer a request's value, as the app picks them: all
        ("full"), the last alone (no value), or those after a time ("T" or "T|BUFFER")."""
        n = self._length()
        if full or value == "full":
            return range(n)
        if value == "":
            return range(n - 1, n) if n else range(0)
        threshold = float(value.split("|")[0])
        rate = self.recording.rate
        if self.history and threshold < (self.history - 1) / rate:
            first = max(0, int(threshold * rate) + 1)
            while first < self.history and first / rate <= threshold:
                first += 1
        else:
            first = self.history + bisect.bisect_right(self.t, threshold)
        return range(first, n)

    async def _get(self, request):
        fault = None
        with self.lock:
            self.gets += 1
            self.answers += 1
            if self.faults:
                fault = self.faults.pop(0)
            full = self.force_full
            self.force_full = False
            parts, whole, spoiled = [], None, None
            unequal = fault == "unequal" or (self.unequal_every and self.answers % self.unequal_every == 0)
            values_each = 0
            for name in ("acc_time", "accX", "accY", "accZ"):
                if name not in request.query:
                    continue
                value = request.query[name]
                picked = self._select(value, full)
                if unequal and name != "acc_time" and len(picked):
                    # Read a moment before the time buffer got its newest value.
                    picked = picked[:-1]
                if name != "acc_time":
                    whole = picked if whole is None else range(whole.start, min(whole.stop, picked.stop))
                get = self._time_of if name == "acc_time" else (lambda k, name=name: self._value(name, k))
                values_each = max(values_each, len(picked))
                texts = [phyphox_number(get(k)) for k in picked]
                if name == "acc_time" and fault in ("far", "back", "text") and value != "" and texts:
                    # One time of this answer as no app should send it: a glitch of the phone's
                    # clock far ahead, one going back, a string. That sample is not delivered.
                    middle = len(texts) // 2
                    spoiled = picked[middle]
                    texts[middle] = {"far": "1.0000000E9", "back": phyphox_number(get(picked[0]) - 1.0),
                                     "text": '"%s"' % texts[middle]}[fault]
                    fault = None
                parts.append('"%s":{"size":0,"updateMode":"%s","buffer":[%s]}' % (
                    name, "full" if full or value == "full" else "single" if value == "" else "partial",
                    ",".join(texts)))
            self.answer_values.append(values_each)
            body = '{"buffer":{%s},"status":{"session":"%s","measuring":%s,"timedRun":false,"countDown":0}}' % (
                ",".join(parts), self.session, "true" if self.measuring else "false")
            sent = [self.which[k - self.history] for k in (whole or []) if k >= self.history and k != spoiled]
            if fault in ("far", "back", "text"):
                self.faults.insert(0, fault)     # an answer with no sample: the next one has it
        if fault == "lost":
            # The connection drops with no answer at all.
            request.transport.close()
            return web.Response()
        if fault == "slow":
            await asyncio.sleep(3.0)     # later than any client waits
        if fault == "cut":
            response = web.StreamResponse(headers={"Content-Type": "application/json",
                                                   "Content-Length": str(len(body))})
            await response.prepare(request)
            await response.write(body[: len(body) // 2].encode())
            request.transport.close()
            return response
        with self.lock:
            if fault != "slow":
                self.delivered.extend(sent)
        return web.Response(text=body, content_type="application/json")

    # -- what the user does on the phone ----------------------------------------------------

    def _clear(self):
        self.history = 0
        self.t, self.x, self.y, self.z, self.which = [], [], [], [], []
        self.phone_time = 0.0
        self.force_full = True
        self._begin_run()

    def pause(self):
        with self.lock:
            self.measuring = False

    def play(self):
        with self.lock:
            self.measuring = True
            self._begin_run()

    def clear(self):
        with self.lock:
            self._clear()

    def new_experiment(self):
        """Another experiment opened (here: the same again), not yet started."""
        with self.lock:
            self._clear()
            self.force_full = False
            self.session = uuid.uuid4().hex[:8]
            self.measuring = False

    def fault(self, *kinds):
        with self.lock:
            self.faults.extend(kinds)

    def go_away(self, seconds):
        """The phone leaves the network for seconds: every connection is refused, then the app
        answers again on its port."""
        self.loop.call(self._go_away(seconds), timeout=seconds + 10)

    async def _go_away(self, seconds):
        port = self.port
        await self.runner.cleanup()
        # Connections made meanwhile are counted and reset at once.
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(16)
        listener.setblocking(False)
        deadline = time.monotonic() + seconds
        loop = asyncio.get_running_loop()
        while time.monotonic() < deadline:
            try:
                conn, _ = await asyncio.wait_for(loop.sock_accept(listener), deadline - time.monotonic())
            except asyncio.TimeoutError:
                break
            self.refused_while_gone += 1
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            conn.close()
        listener.close()
        await self._start(port)

    def stop(self):
        async def end():
            if self.producer is not None:
                self.producer.cancel()
            await self.runner.cleanup()
        try:
            # Long: the loop may be making an answer of the whole of a long experiment.
            self.loop.call(end(), timeout=60)
        finally:
            self.loop.close()


class HeadThenBody:
    """A phyphox whose server writes each answer's head and its body in two writes, with Nagle's
    algorithm on, as Python's http.server does (and so may an app's embedded server): the body
    waits in the phone's TCP until the head is acknowledged. In front of a FakePhyphox, whose
    answers it passes on: phone is that FakePhyphox, url this server's."""

    def __init__(self, phone):
        import http.server
        import socketserver
        self.phone = phone
        host_port = ("127.0.0.1", phone.port)

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                upstream = getattr(self, "upstream", None)
                if upstream is None:
                    upstream = self.upstream = http.client.HTTPConnection(*host_port, timeout=10)
                try:
                    upstream.request("GET", self.path)
                    answer = upstream.getresponse()
                    body = answer.read()
                except (OSError, http.client.HTTPException):
                    # The phone's fault (a lost or cut answer): this connection ends with it.
                    upstream.close()
                    self.upstream = None
                    self.close_connection = True
                    return
                self.send_response(answer.status)
                self.send_header("Content-Type", answer.getheader("Content-Type", "application/json"))
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()          # the head: one write
                self.wfile.write(body)      # the body: another

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1},
                                       daemon=True)
        self.thread.start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.phone.stop()


class FakeSensorLogger:
    """Sensor Logger's HTTP Push: a POST of a batch of samples each batch period, to url."""

    def __init__(self, url, recording, batch_s=0.2, mode="total"):
        self.url = url
        parts = url.split("/", 3)
        self.hostport, self.path = parts[2], "/" + (parts[3] if len(parts) > 3 else "")
        self.recording = recording
        self.batch = max(1, int(round(batch_s * recording.rate)))
        self.mode = mode                 # "total" or "parts" (accelerometer and gravity apart)
        self.session = str(uuid.uuid4())
        self.device = str(uuid.uuid4())
        self.message_id = 0
        self.next = 0
        self.epoch_ns = time.time_ns()
        self.clock_ns = 0                # the phone's time of the next sample, from epoch_ns
        self.had = {}                    # index -> monotonic time its POST was sent
        self.connection = None

    def _connect(self):
        if self.connection is None:
            host, port = self.hostport.rsplit(":", 1)
            self.connection = http.client.HTTPConnection(host, int(port), timeout=10)
        return self.connection

    def post(self, body, headers=None, path=None):
        """POSTs body (bytes or text); (status, first line of the answer)."""
        data = body.encode() if isinstance(body, str) else body
        h = {"Content-Type": "application/json"}
        h.update(headers or {})
        for attempt in (1, 2):
            try:
                c = self._connect()
                c.request("POST", path or self.path, body=data, headers=h)
                r = c.getresponse()
                text = r.read().decode("utf-8", "replace")
                if r.getheader("Connection", "").lower() == "close":
                    c.close()
                    self.connection = None
                return r.status, text.splitlines()[0] if text else ""
            except (ConnectionError, http.client.HTTPException, OSError):
                self.connection = None
                if attempt == 2:
                    raise

    def message(self, count=None, skip_ns=0):
        """The next message of count samples (a batch), as the app builds it; not yet sent."""
        self.clock_ns += skip_ns
        payload, indices = [], []
        for _ in range(count or self.batch):
            if self.next >= len(self.recording):
                break
            i = self.next
            self.next += 1
            ns = self.epoch_ns + self.clock_ns
            self.clock_ns += int(1e9 / self.recording.rate)
            fx, fy, fz = self.recording.force(i)
            if self.mode == "total":
                payload.append({"name": "totalacceleration", "time": ns,
                                "values": {"z": fz, "y": fy, "x": fx}})
            else:
                gx, gy, gz = (round(v / 2, 6) for v in (fx, fy, fz))
                payload.append({"name": "gravity", "time": ns, "values": {"z": gz, "y": gy, "x": gx}})
                payload.append({"name": "accelerometer", "time": ns,
                                "values": {"z": fz - gz, "y": fy - gy, "x": fx - gx}})
            payload.append({"name": "orientation", "time": ns,
                            "values": {"qz": 0, "qy": 0, "qx": 0, "qw": 1, "roll": 0, "pitch": 0, "yaw": 0}})
            indices.append(i)
        self.message_id += 1
        body = json.dumps({"messageId": self.message_id, "sessionId": self.session,
                           "deviceId": self.device, "payload": payload})
        return body, indices

    def send(self, message):
        body, indices = message
        now = time.monotonic()
        status, text = self.post(body)
        for i in indices:
            self.had.setdefault(i, now)
        return status, text

    def new_session(self):
        self.session = str(uuid.uuid4())
        self.message_id = 0

    def close(self):
        if self.connection is not None:
            self.connection.close()
            self.connection = None


class Pacer:
    """Waits until n batch periods have passed since it began, whatever the sends took."""

    def __init__(self, period):
        self.period = period
        self.start = time.monotonic()
        self.n = 0

    def next(self):
        self.n += 1
        left = self.start + self.n * self.period - time.monotonic()
        if left > 0:
            time.sleep(left)


def turning(seconds, unique=True):
    """A phone turned through its poses, 2 s each, at 200 samples a second: the rows change with
    every sample, the orientation now and then."""
    poses = ["face-up", "portrait", "landscape", "face-up", "reverse-landscape", "upside-down"]
    return Recording([(poses[k % len(poses)], 2.0) for k in range(int(seconds / 2) + 1)], unique=unique)


def serve(argv):
    """A phone in a process of its own, for the bench: its samples' times stay untouched by
    whatever the measuring process does. `phyphox SECONDS` prints its URL and serves until a line
    comes on stdin (`phyphox-apart SECONDS`: its answers' heads and bodies written apart);
    `sensor-logger URL SECONDS` pushes for SECONDS. Each then prints, as JSON,
    when it had each sample (time.monotonic, the same clock in every process)."""
    kind = argv[0]
    if kind in ("phyphox", "phyphox-apart"):
        phone = FakePhyphox(turning(float(argv[1])))
        phone.unequal_every = 0
        server = HeadThenBody(phone) if kind == "phyphox-apart" else phone
        print(server.url, flush=True)
        sys.stdin.readline()
        with phone.lock:
            had = dict(phone.had)
        server.stop()
    else:
        url, seconds = argv[1], float(argv[2])
        phone = FakeSensorLogger(url, turning(seconds + 2))
        pace = Pacer(0.2)
        end = time.monotonic() + seconds
        while time.monotonic() < end and phone.next < len(phone.recording):
            phone.send(phone.message())
            pace.next()
        phone.close()
        had = phone.had
    print(json.dumps(had), flush=True)


if __name__ == "__main__":
    serve(sys.argv[1:])
