"""The panel's server on loopback with a fake controller (tests/tools/panel_fake.py; no wine, no
browser), as a page and a hostile one meet it:

  verbs     the page's requests checked by the verbs' table: each malformed one refused in words
            (a demo's "on" that is not true or false, true for a number, a field too many, JSON
            nested deeper than the decoder goes, a lone surrogate in a typed command), none
            reaching the controller, the page's WebSocket kept throughout
  stalled   a page that stops reading (a real socket with a tiny receive buffer) holds up no
            other page's state, and is let go
  quit      Quit from a good page ends the server while another page has stopped reading
  signals   SIGINT ends ./vantrelix panel's serve() while a page has stopped reading, and a
            second SIGINT when the first does not close the viewer
  again     the panel starts again on its port at once after a run with a page open
  uploads   an upload cut off or abandoned leaves no file; uploads kept within a run are few,
            0600, the one playing kept; a picked file's name is shown decoded
  limits    every kind of request is limited in rate; /stats keeps no request name of the
            page's; a token of any characters is answered 403

usage: panel_server_test.py [CASE]...
"""

import asyncio
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from tool_harness import Failure, check, main  # noqa: E402
from panel_fake import FakePanel  # noqa: E402

import aiohttp  # noqa: E402
from vantrelix.panel import app, verbs  # noqa: E402

CASE_S = 90         # a case that has not ended by then has hung
HELD_LIMIT = 1 << 20    # what the server may hold unsent for one page
STEP_S = 20
HANDSHAKE = ("GET /ws?token=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: http://127.0.0.1:%d\r\n"
             "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")


class Running:
    """A Server for a FakePanel on a loopback port of its own, its fake running."""

    def __init__(self, fake=None, **server_options):
        self.fake = fake or FakePanel()
        self.wanted_port = server_options.pop("port", 0)
        self.options = server_options
        self.stopped = False
        self.uploads = tempfile.mkdtemp(prefix="vantrelix-panel-test-")

    async def __aenter__(self):
        self.fake.prepare()
        self.server = app.Server(self.fake, "127.0.0.1", os.path.join(self.uploads, "up"), **self.options)
        self.runner, self.port = await app.start(self.server, "127.0.0.1", self.wanted_port)
        self.task = asyncio.ensure_future(self.fake.run())
        return self

    async def stop(self):
        """As serve() ends: the controller's run over, then the pages and the server."""
        if self.stopped:
            return
        self.stopped = True
        if not self.task.done():
            self.fake.forced = True
            self.fake.request_quit()
        await self.task
        await self.server.close()
        await self.runner.cleanup()

    async def __aexit__(self, *exc):
        try:
            await asyncio.wait_for(self.stop(), STEP_S)
        finally:
            shutil.rmtree(self.uploads, ignore_errors=True)

    @property
    def token(self):
        return self.server.token

    def url(self, path):
        return "http://127.0.0.1:%d%s%stoken=%s" % (self.port, path, "&" if "?" in path else "?", self.token)

    def origin(self):
        return {"Origin": "http://127.0.0.1:%d" % self.port}


class GoodPage:
    """A page that reads all it is sent: its states counted, its refusals kept."""

    def __init__(self, running):
        self.running = running
        self.states = 0
        self.refused = []
        self.closed = asyncio.Event()

    async def open(self):
        self.session = aiohttp.ClientSession()
        self.ws = await self.session.ws_connect(self.running.url("/ws"), headers=self.running.origin(),
                                                autoping=True)
        self.reader = asyncio.ensure_future(self._read())
        return self

    async def _read(self):
        try:
            async for msg in self.ws:
                if msg.type == aiohttp.WSMsgType.TEXT:
                    data = json.loads(msg.data)
                    if data.get("type") == "state":
                        self.states += 1
                    elif data.get("type") == "refused":
                        self.refused.append(data["text"])
        finally:
            self.closed.set()

    async def send(self, text):
        await self.ws.send_str(text if isinstance(text, str) else json.dumps(text))

    async def close(self):
        await self.ws.close()
        await self.session.close()


async def wait_until(test, timeout, what):
    deadline = time.monotonic() + timeout
    while not test():
        if time.monotonic() > deadline:
            raise Failure("%s (after %g s)" % (what, timeout))
        await asyncio.sleep(0.01)


def stalled_socket(port, token):
    """A WebSocket that reads its handshake's answer and then nothing: its receive buffer as small
    as the system makes one. Blocking: run in an executor."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
    s.settimeout(STEP_S)
    s.connect(("127.0.0.1", port))
    s.sendall((HANDSHAKE % (token, port, port)).encode())
    head = b""
    while b"\r\n\r\n" not in head and len(head) < 4096:
        chunk = s.recv(1)
        if not chunk:
            break
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        s.close()
        raise Failure("the stalled page's handshake was answered %r" % head[:80])
    return s


async def stall_page(running):
    """A page opened and stopped reading; waits until the server's sends to it wait (its
    connection is full). Its socket and the server's Page of it."""
    before = set(running.server.clients)
    sock = await asyncio.get_running_loop().run_in_executor(None, stalled_socket, running.port, running.token)
    await wait_until(lambda: set(running.server.clients) - before, STEP_S, "the stalled page never opened")
    ws = (set(running.server.clients) - before).pop()
    page = running.server.clients[ws]
    await wait_until(lambda: page.transport.get_write_buffer_size() > 64 * 1024 or ws not in running.server.clients,
                     STEP_S, "the stalled page's connection never filled")
    return sock, page


def drained(sock, limit=64 << 20):
    """Reads the socket to its end (the server cut it) within limit bytes; True if it ended."""
    sock.settimeout(STEP_S)
    got = 0
    try:
        while got < limit:
            chunk = sock.recv(1 << 16)
            if not chunk:
                return True
            got += len(chunk)
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
    return False


def run(case):
    async def bounded():
        try:
            await asyncio.wait_for(case(), CASE_S)
        except asyncio.TimeoutError:
            raise Failure("the case hung (%d s)" % CASE_S)
    return lambda: asyncio.run(bounded())


# ---------------------------------------------------------------------------------------------

VERB_CASES = [
    # message, the call it makes (None: refused), a word of the refusal
    ({"do": "demo", "on": "false"}, None, "true or false"),
    ({"do": "demo", "on": 0}, None, "true or false"),
    ({"do": "demo", "on": False}, ("set_demo", False), None),
    ({"do": "demo"}, ("set_demo", None), None),
    ({"do": "tilt", "axis": [1, 0, 0], "deg": True}, None, "1 or 10"),
    ({"do": "tilt", "axis": [True, 0, 0], "deg": 1}, None, "an edge"),
    ({"do": "tilt", "axis": [1.0, 0, 0], "deg": 10}, None, "an edge"),
    ({"do": "tilt", "axis": [0, -1, 0], "deg": 10}, ("tilt", [0, -1, 0], 10), None),
    ({"do": "turn", "deg": 5.0}, None, "-5, -1, 1 or 5"),
    ({"do": "pose", "name": "landscape", "extra": 1}, None, "takes no \"extra\""),
    ({"do": "pose", "name": ["landscape"]}, None, "no such pose"),
    ({"do": "pose"}, None, "no such pose"),
    ({"do": "pose", "name": "face-up"}, ("pose_named", "face-up"), None),
    ({"do": "gravity", "g": [1, 2, True]}, None, "three numbers"),
    ('{"do": "gravity", "g": [1, 2, NaN]}', None, "three numbers"),
    ('{"do": "gravity", "g": [1, 2, 1e999]}', None, "three numbers"),
    ({"do": "gravity", "g": [1, 2.5, -1000]}, ("want_gravity", [1, 2.5, -1000]), None),
    ({"do": "touch", "area": "centre"}, ("touch", "centre"), None),
    ({"do": "gesture", "way": "up"}, None, "cw or ccw"),
    ({"do": ["pose"]}, None, "unknown request"),
    ({"do": "x" * 5000}, None, "unknown request"),
    ([1, 2, 3], None, "not a request"),
    ("[" * 30000 + "]" * 30000, None, "not a request"),
    ('{"do": "command", "line": ' + "[" * 20000 + "]" * 20000 + "}", None, "not a request"),
    ('{"do": "command", "line": "\\ud800"}', None, "one line of text"),
    ('{"do": "command", "line": "gravity 1 2 3\\udc00"}', None, "one line of text"),
    ({"do": "command", "line": "pose face-up\nquit"}, None, "one line of text"),
    ({"do": "command", "line": "  tilt 1 2 3  "}, ("typed", "tilt 1 2 3"), None),
    ({"do": "play", "upload": "u99"}, None, "no such upload"),
    ({"do": "play", "upload": "u1", "options": {"speed": "fast"}}, None, "--speed takes a number"),
    ({"do": "play", "upload": "u1", "options": {"speed": True}}, None, "speed takes a number or a word"),
    ({"do": "play", "upload": "u1", "options": {"speed": "2", "loop": True, "units": "mg"}},
     ("play_file", "/nonexistent", "x.csv", "trace", ["--units", "mg", "--speed", "2", "--loop"],
      {"speed": 2.0, "loop": True}), None),
    ({"do": "play", "upload": "u1", "options": {"loop": "false"}}, None, "true or false"),
    ({"do": "play", "upload": "u1", "options": {"units": ["mg"]}}, None, "units takes a number or a word"),
    ({"do": "play", "upload": "u1", "options": {"units": "kg"}}, None, "--units takes g, mg or m/s2"),
    ({"do": "play", "upload": "u1", "options": {"rm": "-rf"}}, None, "no option"),
    ({"do": "shown", "seq": 1.5}, None, "whole number"),
]


async def case_verbs():
    async with Running() as r:
        page = await GoodPage(r).open()
        r.server.uploads["u1"] = {"path": "/nonexistent", "name": "x.csv", "kind": "trace", "size": 1}
        failures = []
        for message, call, word in VERB_CASES:
            text = message if isinstance(message, str) else json.dumps(message)
            calls, refusals = len(r.fake.calls), len(page.refused)
            await page.send(text)
            await wait_until(lambda: len(r.fake.calls) > calls or len(page.refused) > refusals or page.closed.is_set(),
                             STEP_S, "no answer to %s" % text[:80])
            shown = text[:60] + ("..." if len(text) > 60 else "")
            if page.closed.is_set():
                raise Failure("%s dropped the page's WebSocket" % shown)
            got = r.fake.calls[calls:]
            if call is None:
                if got:
                    failures.append("%s reached the controller as %s" % (shown, got))
                elif word not in page.refused[-1]:
                    failures.append("%s refused as %r, not with %r" % (shown, page.refused[-1], word))
            elif got != [call]:
                failures.append("%s made %s, not %s (refused: %s)" % (
                    shown, got, call, page.refused[refusals:]))
        # Still the same socket, and it still takes a request.
        await page.send({"do": "shake"})
        await wait_until(lambda: r.fake.calls[-1] == ("shake",) or page.closed.is_set(), STEP_S, "no shake")
        check(not page.closed.is_set(), "the page's WebSocket was dropped")
        await page.close()
        check(not failures, "%d of %d requests:\n  %s" % (len(failures), len(VERB_CASES), "\n  ".join(failures)))


async def case_stalled():
    async with Running() as r:
        # The stalled page opened first: it is the first sent to.
        sock, page = await stall_page(r)
        good = await GoodPage(r).open()
        held = [0]

        async def watch():
            # What the server holds for the stalled page: bounded, however long it stands.
            while True:
                if page.transport is not None:
                    held[0] = max(held[0], page.transport.get_write_buffer_size())
                await asyncio.sleep(0.01)
        watcher = asyncio.ensure_future(watch())
        try:
            # While the stalled page's connection is full, the good page's state goes on.
            before = good.states
            await wait_until(lambda: good.states >= before + 200, STEP_S,
                             "the good page got %d states while another page stood still" % (good.states - before))
            # The stalled page is let go (its sends gave up), its connection cut.
            await wait_until(lambda: page.ws not in r.server.clients or held[0] > HELD_LIMIT, STEP_S,
                             "the stalled page was never let go")
            check(held[0] <= HELD_LIMIT, "the server held %d bytes for a page that stood still" % held[0])
            ended = await asyncio.get_running_loop().run_in_executor(None, drained, sock)
            check(ended, "the stalled page's connection was not cut")
            before = good.states
            await wait_until(lambda: good.states >= before + 50, STEP_S, "the good page's state stopped")
            check(held[0] <= HELD_LIMIT, "the server held %d bytes for a page that stood still" % held[0])
            print("  held at most %d kB for the stalled page" % (held[0] // 1024))
        finally:
            watcher.cancel()
            sock.close()
        await good.close()


async def case_quit():
    # Sends that never give up within the case: the quit must not wait for them.
    async with Running(send_timeout=3600) as r:
        good = await GoodPage(r).open()
        sock, page = await stall_page(r)
        try:
            await good.send({"do": "quit"})
            await wait_until(lambda: r.task.done(), STEP_S, "Quit from the good page did not end the controller")
            started = time.monotonic()
            try:
                await asyncio.wait_for(r.stop(), STEP_S)
            except asyncio.TimeoutError:
                raise Failure("the server did not stop within %d s while a page stood still" % STEP_S)
            check(good.closed.is_set() or await wait_closed(good), "the good page was not told the panel stopped")
            ended = await asyncio.get_running_loop().run_in_executor(None, drained, sock)
            check(ended, "the stalled page's connection was left open")
            print("  stopped in %.2f s with a page standing still" % (time.monotonic() - started))
        finally:
            sock.close()
        await good.session.close()


async def wait_closed(page):
    try:
        await asyncio.wait_for(page.closed.wait(), STEP_S)
        return True
    except asyncio.TimeoutError:
        return False


SERVE = """
import asyncio, sys
sys.path[:0] = [%r, %r]
from panel_fake import FakePanel
from vantrelix.panel import app
class Args:
    bind = "127.0.0.1"; port = 0; uploads = %r
sys.exit(asyncio.run(app.serve(Args(), lambda args: FakePanel(args, closes=%r))))
"""


def case_signals():
    for closes, signals in ((True, 1), (False, 2)):
        uploads = tempfile.mkdtemp(prefix="vantrelix-panel-test-")
        code = SERVE % (HERE, os.path.join(HERE, "..", "..", "tools"), uploads, closes)
        process = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, start_new_session=True)
        sock = None
        try:
            line = process.stdout.readline().decode()
            m = re.search(r"http://127\.0\.0\.1:(\d+)/\?token=(\S+)", line)
            check(m, "serve() printed no address: %r" % line)
            port, token = int(m.group(1)), m.group(2)
            sock = stalled_socket(port, token)
            # Its connection full: the picture stream alone is some 600 kB a second.
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline:
                time.sleep(0.1)     # the stall builds; nothing is waited for
            for n in range(signals):
                process.send_signal(signal.SIGINT)
                if n + 1 < signals:
                    try:
                        process.wait(1)
                        raise Failure("a first SIGINT ended a panel whose viewer does not close")
                    except subprocess.TimeoutExpired:
                        pass
            try:
                rc = process.wait(STEP_S)
            except subprocess.TimeoutExpired:
                raise Failure("%d SIGINT did not end the panel within %d s while a page stood still" % (signals, STEP_S))
            out = process.stdout.read().decode()
            check(rc == 0 and "stopped" in out, "the panel ended %s:\n%s" % (rc, out))
            check(not os.listdir(uploads), "the panel left %s" % os.listdir(uploads))
        finally:
            if sock is not None:
                sock.close()
            if process.poll() is None:
                process.kill()
                process.wait()
            shutil.rmtree(uploads, ignore_errors=True)


def kept_alive(port, token, opened):
    """A page's connection as a browser keeps it between requests: a request answered, the
    connection left open until the panel ends it, after which it lingers on the panel's side
    (TIME_WAIT). Blocking: run in an executor; opened() once answered. True if the panel ended it."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(STEP_S)
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(("GET /panel.css?token=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (token, port)).encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = s.recv(1 << 16)
            if not chunk:
                return False
            answer += chunk
        head, body = answer.split(b"\r\n\r\n", 1)
        length = int(re.search(rb"Content-Length: (\d+)", head, re.I).group(1))
        while len(body) < length:
            body += s.recv(1 << 16)
        opened()
        return drained(s)
    finally:
        s.close()


async def case_again():
    async with Running() as r:
        port = r.port
        opened = asyncio.Event()
        loop = asyncio.get_running_loop()
        page = loop.run_in_executor(None, kept_alive, port, r.token, lambda: loop.call_soon_threadsafe(opened.set))
        await asyncio.wait_for(opened.wait(), STEP_S)
        await r.stop()
        check(await page, "the panel did not close the page's connection")
    # Its closed connection lingers on the port; a new panel takes the port at once.
    try:
        async with Running(port=port) as again:
            check(again.port == port, "the panel started on port %d, not %d" % (again.port, port))
    except OSError as e:
        raise Failure("the panel could not start again on its port: %s" % e)


async def post(r, body, name="walk.csv", length=None, close_after=None, hold=False):
    """An upload over a plain socket: (status, its answer's JSON) or None if the connection ended
    unanswered. close_after: send that many bytes of body and close; hold: send them and wait."""
    reader, writer = await asyncio.open_connection("127.0.0.1", r.port)
    head = ("POST /upload?token=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: http://127.0.0.1:%d\r\n"
            "Content-Type: application/octet-stream\r\nX-File-Name: %s\r\nContent-Length: %d\r\n"
            "Connection: close\r\n\r\n" % (r.token, r.port, r.port, name, len(body) if length is None else length))
    writer.write(head.encode("latin-1"))
    writer.write(body if close_after is None else body[:close_after])
    await writer.drain()
    if close_after is not None and not hold:
        writer.close()
        return None
    try:
        # The answer's head and its body by its length: the server may keep the connection a
        # while after it (to read what the page still sends).
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), STEP_S)
        length = re.search(rb"\r\nContent-Length: (\d+)", head, re.I)
        body = await asyncio.wait_for(reader.readexactly(int(length.group(1))), STEP_S) if length else b""
    except asyncio.TimeoutError:
        raise Failure("an upload was not answered within %d s" % STEP_S)
    except asyncio.IncompleteReadError:
        return None
    finally:
        writer.close()
    m = re.match(rb"HTTP/1\.1 (\d+)", head)
    if not m:
        return None
    return int(m.group(1)), json.loads(body.decode()) if body.strip() else None


def files_in(r):
    where = r.server.uploads_dir
    return sorted(os.listdir(where)) if os.path.isdir(where) else []


async def case_uploads():
    text = b"t x y z\n" + b"".join(b"%d 0 0 1000\n" % i for i in range(2000))
    async with Running(upload_idle=1) as r:
        # Cut off: the connection ends with a tenth of the body sent.
        await post(r, text, close_after=len(text) // 10)
        await wait_until(lambda: r.server.upload_count == 1 and not files_in(r), STEP_S,
                         "an upload cut off left %s" % files_in(r))
        # Abandoned: the connection stays, nothing more comes.
        status, answer = await post(r, text, close_after=len(text) // 10, hold=True)
        check(status == 408 and not files_in(r), "an abandoned upload answered %d, left %s" % (status, files_in(r)))
        status, answer = await post(r, b"")
        check(status == 400 and not files_in(r), "an empty upload answered %d, left %s" % (status, files_in(r)))
        # A name as the page sends it: percent-encoded (a header carries Latin-1 only).
        status, answer = await post(r, text, name="my%20walk%20%C3%BC.csv")
        check(status == 200 and answer["name"] == "my walk \u00fc.csv",
              "a picked file's name came back as %r" % (answer,))
        check("received my walk \u00fc.csv (%d bytes)" % len(text) in r.fake.messages,
              "the page was told %s" % r.fake.messages)
        status, answer = await post(r, text, name="..%2F..%2Fpasswd")
        check(answer["name"] == "passwd", "a name with a path came back as %r" % answer["name"])
        first = answer["upload"]
        # The one played is kept however many come after it; the rest are few.
        page = await GoodPage(r).open()
        await page.send({"do": "play", "upload": first})
        await wait_until(lambda: r.fake.calls and r.fake.calls[-1][0] == "play_file", STEP_S, "the upload did not play")
        for n in range(3 * app.UPLOADS_KEPT):
            status, answer = await post(r, text, name="walk-%d.csv" % n)
            check(status == 200, "upload %d answered %d" % (n, status))
        kept = files_in(r)
        check(len(kept) <= app.UPLOADS_KEPT, "%d uploads kept, not at most %d" % (len(kept), app.UPLOADS_KEPT))
        played = os.path.basename(r.server.uploads[first]["path"]) if first in r.server.uploads else None
        check(played in kept, "the upload playing was removed")
        for name in kept:
            mode = stat.S_IMODE(os.stat(os.path.join(r.server.uploads_dir, name)).st_mode)
            check(mode == 0o600, "%s is %o, not 600" % (name, mode))
        mode = stat.S_IMODE(os.stat(r.server.uploads_dir).st_mode)
        check(mode == 0o700, "the uploads' directory is %o, not 700" % mode)
        await page.close()
    check(not os.path.exists(r.uploads), "the test's directory stayed")


async def case_limits():
    async with Running() as r:
        page = await GoodPage(r).open()
        r.server.uploads["u1"] = {"path": "/nonexistent", "name": "x.csv", "kind": "trace", "size": 1}
        shown = []
        r.server.shown = lambda seq: shown.append(seq)
        one = {"pose": {"name": "portrait"}, "gravity": {"g": [0, 0, -1000]}, "tilt": {"axis": [1, 0, 0], "deg": 1},
               "turn": {"deg": 1}, "gesture": {"way": "cw"}, "touch": {"area": "left"}, "shake": {},
               "demo": {}, "command": {"line": "shake"}, "answer": {}, "record": {},
               "play": {"upload": "u1"}, "stop": {}, "service": {}, "shown": {"seq": 1}}
        check(set(one) == set(verbs.VERBS) - {"quit"}, "a verb is not tried: %s" % (set(verbs.VERBS) - set(one)))
        flood = 400
        for name, fields in sorted(one.items()):
            verb = verbs.VERBS[name]
            calls, refusals = len(r.fake.calls), len(page.refused)
            seen = len(shown)
            started = time.monotonic()
            for _ in range(flood):
                await page.send(dict(fields, do=name))
            await page.send({"do": "quit", "x": 1})     # refused: the flood has been read
            await wait_until(lambda: len(page.refused) > refusals and "quit takes no" in page.refused[-1],
                             STEP_S, "the flood of %s was not read" % name)
            took = time.monotonic() - started
            done = len(shown) - seen if name == "shown" else len(r.fake.calls) - calls
            allowed = verb.burst + verb.per_s * took + 1
            check(done <= allowed, "%d of %d %s requests in %.2f s were done, not at most %d" % (
                done, flood, name, took, allowed))
            check(done >= min(verb.burst, flood), "only %d %s requests were done" % (done, name))
            told = [t for t in page.refused[refusals:] if t.startswith("too many")]
            check(1 <= len(told) <= took + 2, "%d floods of %s were said in %.2f s" % (len(told), name, took))
        # /stats keeps verbs' names, none of the page's own.
        await page.send({"do": "y" * 60000})
        await page.send({"do": "z" * 1000, "name": 1})
        async with aiohttp.ClientSession() as client:
            async with client.get(r.url("/stats")) as answer:
                stats = await answer.json()
        names = set(name for _t, name in stats["requests"])
        check(names <= set(verbs.VERBS), "/stats keeps request names %s" % [n[:20] for n in names - set(verbs.VERBS)])
        await page.close()

        # A token of any characters is refused, never a fault.
        async with aiohttp.ClientSession() as client:
            for query, cookie in (("token=%C3%BCber", None), ("token=%ED%A0%80", None), (None, "\u00fcber")):
                headers = {}
                if cookie:
                    headers["Cookie"] = ("%s=%s" % (r.server.guard.cookie_name(), cookie)).encode().decode("latin-1")
                async with client.get("http://127.0.0.1:%d/%s" % (r.port, "?" + query if query else ""),
                                      headers=headers, allow_redirects=False) as answer:
                    check(answer.status == 403, "a token %s answered %d, not 403" % (query or cookie, answer.status))


if __name__ == "__main__":
    main({"verbs": run(case_verbs), "stalled": run(case_stalled), "quit": run(case_quit),
          "signals": case_signals, "again": run(case_again), "uploads": run(case_uploads),
          "limits": run(case_limits)})
