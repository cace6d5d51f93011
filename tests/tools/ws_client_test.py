"""The SensorServer feed's WebSocket client (tools/vantrelix/live/ws_client.py) against a server of
raw bytes on loopback, which writes every frame by hand and reads the client's with a plain XOR of
its own: the handshake (the Sec-WebSocket-Accept checked, a refusal's status, no upgrade, an
extension not asked for), every kind of frame (text, binary, ping answered by a pong, pong, close
with a code and a reason and without one, messages in fragments with a ping between them, the
16- and 64-bit lengths), the client's frames masked, the protocol's faults (a masked server frame,
reserved bits, unknown opcodes, a continuation with no message, text not UTF-8, a control frame too
long), a message over the cap (refused from its head, unread, closed with 1009; fragments adding
up over it too), a connection cut with no close frame, silence, and a stop heard in a blocked read
and in a handshake never answered.

usage: ws_client_test.py [handshake|frames|faults|bounds|masking|stops]...
"""

import base64
import hashlib
import os
import socket
import struct
import sys
import threading
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from tool_harness import ROOT, check, main  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "tools"))
from vantrelix.live import ws_client  # noqa: E402
from vantrelix.live.ws_client import BINARY, CLOSE, TEXT, TIMEOUT, Failed, Refused, WebSocket  # noqa: E402

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
PATH = "/sensor/connect?type=android.sensor.accelerometer"


def server_frame(opcode, payload=b"", fin=True, rsv=0, mask=None, length=None):
    """A frame as a server writes it (length: what its head claims, if not the payload's)."""
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | rsv | opcode])
    bit = 0x80 if mask else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", n)
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        head += mask
    return head + payload


def recv_exactly(conn, n):
    data = b""
    while len(data) < n:
        got = conn.recv(n - len(data))
        if not got:
            raise EOFError("the client closed after %d of %d bytes" % (len(data), n))
        data += got
    return data


def client_frame(conn):
    """(fin, opcode, payload, masked) of the client's next frame, unmasked here byte by byte."""
    b0, b1 = recv_exactly(conn, 2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", recv_exactly(conn, 2))[0]
    elif n == 127:
        n = struct.unpack("!Q", recv_exactly(conn, 8))[0]
    mask = recv_exactly(conn, 4) if b1 & 0x80 else b"\0\0\0\0"
    payload = bytes(b ^ mask[i % 4] for i, b in enumerate(recv_exactly(conn, n)))
    return bool(b0 & 0x80), b0 & 0x0F, payload, bool(b1 & 0x80)


class RawServer:
    """One connection on loopback: the client's request read, answer(request) written as the
    handshake's answer (None: never answered), then script(conn) run; what it returns is kept."""

    def __init__(self, script=None, answer=None):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.listener.settimeout(15)
        self.port = self.listener.getsockname()[1]
        self.url = "ws://127.0.0.1:%d" % self.port
        self.script = script or (lambda conn: None)
        self.answer = answer or good_answer
        self.request = None
        self.result = None
        self.error = None
        self.done = threading.Event()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        conn = None
        try:
            conn, _ = self.listener.accept()
            conn.settimeout(15)
            head = b""
            while b"\r\n\r\n" not in head:
                got = conn.recv(4096)
                if not got:
                    return
                head += got
            self.request = head
            answer = self.answer(head)
            if answer is None:
                self.done.wait(15)
                return
            conn.sendall(answer)
            self.result = self.script(conn)
        except Exception as e:      # told by the case that reads it
            self.error = e
        finally:
            self.done.set()
            if conn is not None:
                conn.close()
            self.listener.close()

    def finish(self):
        check(self.done.wait(15), "the server's script did not end")
        check(self.error is None, "the server failed: %r" % self.error)
        return self.result


def key_of(request):
    for line in request.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"sec-websocket-key":
            return value.strip()
    return b""


def good_answer(request, accept=None, extra=b""):
    accept = accept if accept is not None else base64.b64encode(hashlib.sha1(key_of(request) + GUID).digest())
    return (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Accept: " + accept + b"\r\n" + extra + b"\r\n")


def connected(server, **options):
    ws = WebSocket(server.url, PATH, **options)
    ws.connect(5)
    return ws


def expect_failed(ws, kind, words):
    try:
        got = ws.receive()
    except Failed as e:
        check(e.kind == kind and words in e.why, "failed as %s '%s', not %s '%s'" % (e.kind, e.why, kind, words))
        return
    check(False, "no failure ('%s'): %r" % (words, got))


def case_handshake():
    # The request: the path asked, Host, the upgrade, a fresh 16-byte key, version 13.
    server = RawServer()
    ws = connected(server)
    server.finish()
    lines = server.request.split(b"\r\n")
    check(lines[0] == ("GET %s HTTP/1.1" % PATH).encode(), "the request line: %r" % lines[0])
    fields = dict((k.strip().lower(), v.strip()) for k, _, v in (line.partition(b":") for line in lines[1:] if line))
    check(fields.get(b"host") == ("127.0.0.1:%d" % server.port).encode(), "Host: %r" % fields.get(b"host"))
    check(fields.get(b"upgrade") == b"websocket" and fields.get(b"connection") == b"Upgrade" and
          fields.get(b"sec-websocket-version") == b"13", "the upgrade's fields: %r" % fields)
    check(len(base64.b64decode(fields[b"sec-websocket-key"])) == 16, "the key: %r" % fields[b"sec-websocket-key"])
    other = RawServer()
    connected(other).release()
    other.finish()
    check(key_of(other.request) != key_of(server.request), "the same key twice")
    ws.release()

    # The accept RFC 6455 gives for its sample key.
    check(ws_client.accept_of(b"dGhlIHNhbXBsZSBub25jZQ==") == b"s3pPLMBiTxaQ9kYGzzhZRbK+xOo=",
          "the accept of RFC 6455's sample key: %r" % ws_client.accept_of(b"dGhlIHNhbXBsZSBub25jZQ=="))

    # Answers refused, each with its words (and the status when the server gave one).
    wrong = base64.b64encode(hashlib.sha1(b"another key" + GUID).digest())
    for what, answer, words, status in [
            ("a wrong accept", lambda r: good_answer(r, accept=wrong), "wrong Sec-WebSocket-Accept", 101),
            ("no accept", lambda r: good_answer(r, accept=b""), "wrong Sec-WebSocket-Accept", 101),
            ("a 404", lambda r: b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "HTTP 404", 404),
            ("no upgrade", lambda r: b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n",
             "no WebSocket upgrade", 101),
            ("an extension", lambda r: good_answer(r, extra=b"Sec-WebSocket-Extensions: permessage-deflate\r\n"),
             "extension", 101),
            ("not HTTP", lambda r: b"SSH-2.0-OpenSSH\r\n\r\n", "not HTTP", None),
            ("a head that never ends", lambda r: b"HTTP/1.1 101 OK\r\n" + b"X: " + b"y" * 40000 + b"\r\n",
             "not HTTP", None)]:
        server = RawServer(answer=answer)
        try:
            WebSocket(server.url, PATH).connect(5)
            check(False, "%s: the handshake was taken" % what)
        except Refused as e:
            check(words in e.why and e.status == status, "%s: refused as '%s' (%s)" % (what, e.why, e.status))
        server.done.set()

    # Nobody listening: refused at once, in words.
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    try:
        WebSocket("ws://127.0.0.1:%d" % port, PATH).connect(5)
        check(False, "a connection to a closed port")
    except Refused as e:
        check("cannot connect" in e.why and "refused" in e.why.lower(), "a closed port: %s" % e.why)


def case_frames():
    reason = "Server stopped"

    def script(conn):
        got = []
        # Bytes that came with the handshake's answer are read as frames too.
        conn.sendall(server_frame(0x1, b'{"values":[0.1,0.2,9.8]}') + server_frame(0x2, b"\x00\x01\xff"))
        conn.sendall(server_frame(0x9, b"are you there"))
        got.append(client_frame(conn))                        # the pong
        conn.sendall(server_frame(0xA, b"unasked"))           # a pong nobody asked for: ignored
        conn.sendall(server_frame(0x1, "é".encode() * 100))      # a 16-bit length
        conn.sendall(server_frame(0x2, b"z" * 70000))         # a 64-bit length
        # A message in three fragments, a ping between them, the bytes split at odd places.
        data = (server_frame(0x1, b"fra", fin=False) + server_frame(0x9, b"p") +
                server_frame(0x0, b"gmen", fin=False) + server_frame(0x0, b"ted"))
        for k in range(0, len(data), 3):
            conn.sendall(data[k:k + 3])
            time.sleep(0.001)
        got.append(client_frame(conn))                        # the pong to the ping between
        conn.sendall(server_frame(0x8, struct.pack("!H", 4004) + reason.encode()))
        got.append(client_frame(conn))                        # the close answered
        return got
    server = RawServer(script)
    ws = connected(server, max_message=100000)
    messages = [ws.receive() for _ in range(6)]
    replies = server.finish()
    want = [(TEXT, '{"values":[0.1,0.2,9.8]}'), (BINARY, b"\x00\x01\xff"), (TEXT, "é" * 100),
            (BINARY, b"z" * 70000), (TEXT, "fragmented"), (CLOSE, (4004, reason))]
    for k, (got, expected) in enumerate(zip(messages, want)):
        check(got == expected, "message %d: %r, not %r" % (k, got[:1] + (got[1][:40],), expected[:1] + (expected[1][:40],)))
    check(replies[0][:3] == (True, 0xA, b"are you there"), "the ping's answer: %r" % (replies[0],))
    check(replies[1][:3] == (True, 0xA, b"p"), "the answer to the ping between fragments: %r" % (replies[1],))
    check(replies[2][:3] == (True, 0x8, struct.pack("!H", 4004)), "the close's answer: %r" % (replies[2],))
    check(all(r[3] for r in replies), "a client frame not masked: %r" % replies)
    ws.release()

    # A close with no code is 1005 (no status), answered with 1000; our own ping and close.
    def script2(conn):
        got = [client_frame(conn)]
        conn.sendall(server_frame(0xA, got[0][2]))
        conn.sendall(server_frame(0x8))
        got.append(client_frame(conn))
        return got
    server = RawServer(script2)
    ws = connected(server)
    ws.ping(b"hb")
    check(ws.receive() == (CLOSE, (1005, "")), "a close with no code")
    replies = server.finish()
    check(replies[0][:3] == (True, 0x9, b"hb"), "the client's ping: %r" % (replies[0],))
    check(replies[1][:3] == (True, 0x8, struct.pack("!H", 1000)), "the answer to a close with no code: %r" % (replies[1],))
    ws.release()


def case_faults():
    """Each fault of the server's closes the connection with the code RFC 6455 gives it."""
    for what, data, code, words in [
            ("a masked frame", server_frame(0x1, b"hi", mask=b"abcd"), 1002, "masked frame"),
            ("reserved bits", server_frame(0x1, b"hi", rsv=0x40), 1002, "reserved bits"),
            ("an unknown data opcode", server_frame(0x3, b"hi"), 1002, "unknown kind (3)"),
            ("an unknown control opcode", server_frame(0xB, b"hi"), 1002, "unknown kind (11)"),
            ("a continuation with none begun", server_frame(0x0, b"hi"), 1002, "no message begun"),
            ("a message inside a fragmented one", server_frame(0x1, b"a", fin=False) + server_frame(0x1, b"b"),
             1002, "inside a fragmented one"),
            ("a ping over 125 bytes", server_frame(0x9, b"p" * 126), 1002, "over 125 bytes"),
            ("a fragmented close", server_frame(0x8, b"\x03\xe8", fin=False), 1002, "fragmented"),
            ("a close one byte long", server_frame(0x8, b"\x03"), 1002, "one byte long"),
            ("text not UTF-8", server_frame(0x1, b"\xff\xfe"), 1007, "not in UTF-8")]:
        def script(conn, data=data):
            conn.sendall(data)
            return client_frame(conn)
        server = RawServer(script)
        ws = connected(server)
        expect_failed(ws, "protocol", words)
        fin, opcode, payload, is_masked = server.finish()
        check(opcode == 0x8 and payload[:2] == struct.pack("!H", code) and is_masked,
              "%s: closed with %r, not %d" % (what, payload, code))
        ws.release()


def case_bounds():
    # A frame whose head says 1 GiB: refused from its head, nothing more read, closed with 1009.
    def huge(conn):
        conn.sendall(server_frame(0x1, b"x" * 100, length=1 << 30))
        return client_frame(conn)
    server = RawServer(huge)
    ws = connected(server, max_message=4096)
    expect_failed(ws, "too big", "over 4096 bytes")
    reply = server.finish()
    check(reply[1] == 0x8 and reply[2][:2] == struct.pack("!H", 1009), "a huge frame closed with %r" % (reply,))
    check(len(ws.buffer) < 4096, "the huge frame was buffered: %d bytes" % len(ws.buffer))
    ws.release()

    # Fragments each within the cap that add up over it.
    def pieces(conn):
        conn.sendall(server_frame(0x1, b"x" * 3000, fin=False) + server_frame(0x0, b"x" * 3000, fin=False))
        return client_frame(conn)
    server = RawServer(pieces)
    ws = connected(server, max_message=4096)
    expect_failed(ws, "too big", "over 4096 bytes")
    check(server.finish()[2][:2] == struct.pack("!H", 1009), "fragments over the cap not closed with 1009")
    ws.release()

    # Just at the cap: taken.
    def at_cap(conn):
        conn.sendall(server_frame(0x1, b"y" * 4096))
        client_frame(conn)
    server = RawServer(at_cap)
    ws = connected(server, max_message=4096)
    check(ws.receive() == (TEXT, "y" * 4096), "a message at the cap not taken")
    ws.close()
    server.finish()
    ws.release()

    # Cut with no close frame, in the middle of a frame and between frames.
    for what, data in [("between frames", server_frame(0x1, b"last")),
                       ("within a frame", server_frame(0x1, b"last") + server_frame(0x1, b"cut short")[:5])]:
        server = RawServer(lambda conn, data=data: conn.sendall(data))
        ws = connected(server)
        check(ws.receive() == (TEXT, "last"), "%s: the last whole message" % what)
        expect_failed(ws, "cut", "no close frame")
        server.finish()
        ws.release()

    # Silence: a read gives TIMEOUT after its wait, and the connection stays.
    gate = threading.Event()

    def silent(conn):
        gate.wait(10)
        conn.sendall(server_frame(0x1, b"later"))
        client_frame(conn)
    server = RawServer(silent)
    ws = connected(server, wait=0.2)
    started = time.monotonic()
    check(ws.receive() == (TIMEOUT, None), "no TIMEOUT on silence")
    took = time.monotonic() - started
    check(0.1 <= took < 5, "a silent read waited %.2f s for its 0.2 s" % took)
    gate.set()
    check(ws.receive() == (TEXT, "later"), "the message after the silence")
    ws.close()
    server.finish()
    ws.release()


def case_masking():
    # masked() against a plain XOR, for every length around the 4-byte mask's period.
    mask = b"\x12\x34\x56\x78"
    for n in list(range(0, 12)) + [125, 126, 127, 65535, 65536, 70001]:
        payload = os.urandom(n)
        want = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        check(ws_client.masked(payload, mask) == want, "masked() wrong for %d bytes" % n)
    # The client's frames: the mask bit set, a fresh mask each frame, each length form.
    sizes = [0, 5, 125, 126, 300, 65535, 65536, 100000]

    def script(conn):
        return [client_frame(conn) for _ in sizes]
    server = RawServer(script)
    ws = connected(server)
    sent = [os.urandom(n) for n in sizes]
    masks = set()
    for payload in sent:
        data = ws_client.frame(0x2, payload)
        start = 2 if len(payload) < 126 else 4 if len(payload) < 65536 else 10
        masks.add(data[start:start + 4])
        ws.sock.sendall(data)
    got = server.finish()
    for payload, (fin, opcode, unmasked, is_masked) in zip(sent, got):
        check(fin and opcode == 0x2 and is_masked and unmasked == payload,
              "a %d-byte client frame read back wrong (masked %s)" % (len(payload), is_masked))
    check(len(masks) == len(sizes), "masks repeated: %d distinct of %d" % (len(masks), len(sizes)))
    ws.release()


def case_stops():
    # abort() from another thread ends a read blocked on a silent server at once.
    gate = threading.Event()
    server = RawServer(lambda conn: gate.wait(15))
    ws = connected(server, wait=10)
    threading.Timer(0.3, ws.abort).start()
    started = time.monotonic()
    try:
        got = ws.receive()
        check(False, "a read went on after abort(): %r" % (got,))
    except Failed:
        pass
    took = time.monotonic() - started
    check(took < 5, "the read ended %.2f s after abort(), its wait 10 s" % took)
    gate.set()
    server.finish()
    ws.release()

    # A stop heard while the handshake waits for an answer that never comes.
    server = RawServer(answer=lambda request: None)
    stop = threading.Event()
    threading.Timer(0.3, stop.set).start()
    started = time.monotonic()
    try:
        WebSocket(server.url, PATH).connect(30, stop)
        check(False, "a handshake never answered was taken")
    except Refused as e:
        check(e.why == "stopped", "refused as '%s'" % e.why)
    took = time.monotonic() - started
    check(took < 5, "the stop was heard after %.2f s" % took)
    server.done.set()

    # The handshake's own time: a server that never answers is given up.
    server = RawServer(answer=lambda request: None)
    started = time.monotonic()
    try:
        WebSocket(server.url, PATH).connect(0.5)
        check(False, "a handshake never answered was taken")
    except Refused as e:
        check("no answer within the time" in e.why, "refused as '%s'" % e.why)
    check(time.monotonic() - started < 5, "the handshake's time not kept")
    server.done.set()


if __name__ == "__main__":
    main({"handshake": case_handshake, "frames": case_frames, "faults": case_faults, "bounds": case_bounds,
          "masking": case_masking, "stops": case_stops})
