"""A WebSocket client (RFC 6455) on a blocking socket, read from one thread: what the SensorServer
feed needs and no more. The feed takes some 100 small text messages a second; on aiohttp each one
cost the event loop three turns and a wake-up of its own (about 0.2 ms of a core an event, the
feed alone). Here a message is one recv() and a few slices, so the thread wakes once a read.

    ws = WebSocket("ws://HOST:PORT", "/path?query", max_message=4096)
    ws.connect(timeout, stop_event)     # the handshake (its Sec-WebSocket-Accept checked); Refused
    kind, data = ws.receive()           # TEXT (str), BINARY (bytes), CLOSE ((code, reason));
                                        # Failed when the connection fails or breaks the protocol
    ws.ping(); ws.close(code); ws.abort()   # abort from any thread: a blocked receive() ends

Pings are answered as they come; pongs and every other frame are counted as the peer being there
(last_heard). receive() blocks at most `wait` seconds a read (SO_RCVTIMEO, the kernel's: Python's
own timeout would poll before every read) and then gives TIMEOUT, so the caller can ping."""

import base64
import errno
import hashlib
import os
import select
import socket
import struct
import time
import urllib.parse

from .net import shut_down

TEXT, BINARY, CLOSE, TIMEOUT = "text", "binary", "close", "timeout"
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
HEAD_MAX = 16 * 1024            # the server's handshake answer at most
READ_SIZE = 64 * 1024
# Close codes of RFC 6455 the client sends.
PROTOCOL_ERROR, NOT_TEXT, TOO_BIG = 1002, 1007, 1009
NO_STATUS = 1005                # a close frame with no code in it


class Refused(Exception):
    """The handshake failed: why in words; status the HTTP status when the server answered one."""

    def __init__(self, why, status=None):
        Exception.__init__(self, why)
        self.why = why
        self.status = status


class Failed(Exception):
    """The connection failed or the server broke the protocol: why in words, and kind: "cut" (it
    ended with no close frame), "too big" (a message over the cap), "protocol", "stopped"."""

    def __init__(self, why, kind):
        Exception.__init__(self, why)
        self.why = why
        self.kind = kind


def accept_of(key):
    """The Sec-WebSocket-Accept a server must answer to key (bytes, base64)."""
    return base64.b64encode(hashlib.sha1(key + GUID).digest())


def masked(payload, mask):
    """payload XOR the 4-byte mask repeated (a client's frames are masked, RFC 6455 5.3)."""
    n = len(payload)
    if not n:
        return b""
    key = int.from_bytes((mask * (n // 4 + 1))[:n], "little")
    return (int.from_bytes(payload, "little") ^ key).to_bytes(n, "little")


def frame(opcode, payload, mask=None):
    """One whole client frame: FIN, opcode, the masked payload."""
    mask = os.urandom(4) if mask is None else mask
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
    return head + mask + masked(payload, mask)


def frame_extent(buffer):
    """(where the payload starts, its length) of the frame at the start of buffer, once its head
    is all there; else None."""
    have = len(buffer)
    if have < 2:
        return None
    n = buffer[1] & 0x7F
    if n < 126:
        return 2, n
    if n == 126:
        return (4, buffer[2] << 8 | buffer[3]) if have >= 4 else None
    return (10, int.from_bytes(buffer[2:10], "big")) if have >= 10 else None


class WebSocket:
    def __init__(self, url, path, max_message=1 << 20, wait=0.5):
        parts = urllib.parse.urlsplit(url)
        self.address = (parts.hostname, parts.port or 80)
        self.host = parts.netloc
        self.path = path
        self.max_message = max_message
        self.wait = wait                # seconds a read blocks at most before TIMEOUT
        self.sock = None
        self.buffer = b""               # bytes read, not yet a whole frame
        self.pieces = None              # a fragmented message's frames so far: [opcode, parts, size]
        self.last_heard = None          # monotonic time of the last frame received
        self.closed = None              # (code, reason) of the peer's close frame once received
        self.sent_close = False

    # -- the connection ---------------------------------------------------------------------------

    def connect(self, timeout, stop=None):
        """The TCP connection and the handshake within timeout seconds; Refused otherwise. stop, a
        threading.Event: once set, a connection still being made is given up (Refused)."""
        deadline = time.monotonic() + timeout
        try:
            infos = socket.getaddrinfo(self.address[0], self.address[1], type=socket.SOCK_STREAM)
        except OSError as e:
            raise Refused("cannot connect (%s)" % (e.strerror or e))
        family, kind, proto, _name, address = infos[0]
        sock = socket.socket(family, kind, proto)
        self.sock = sock
        try:
            sock.setblocking(False)
            code = sock.connect_ex(address)
            if code not in (0, errno.EINPROGRESS, errno.EWOULDBLOCK):
                raise Refused("cannot connect (%s)" % os.strerror(code))
            self._until(select.POLLOUT, deadline, stop)
            code = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if code:
                raise Refused("cannot connect (%s)" % os.strerror(code))
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            key = base64.b64encode(os.urandom(16))
            sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (
                              self.path, self.host, key.decode("ascii"))).encode("ascii"))
            head = b""
            while b"\r\n\r\n" not in head:
                if len(head) > HEAD_MAX:
                    raise Refused("its answer to the handshake was not HTTP")
                self._until(select.POLLIN, deadline, stop)
                got = sock.recv(READ_SIZE)
                if not got:
                    raise Refused("it closed the connection during the handshake")
                head += got
            head, _, self.buffer = head.partition(b"\r\n\r\n")
            self._check_answer(head, key)
            # From here the socket blocks, with the kernel's own timeouts.
            sock.setblocking(True)
            value = struct.pack("ll", int(self.wait), int((self.wait - int(self.wait)) * 1e6))
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, value)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack("ll", 2, 0))
        except Refused:
            self.abort()
            raise
        except OSError as e:
            self.abort()
            raise Refused("cannot connect (%s)" % (e.strerror or str(e) or type(e).__name__))
        self.last_heard = time.monotonic()

    def _until(self, events, deadline, stop):
        """Waits, in slices a stop is heard within, for the socket to be ready for events."""
        poller = select.poll()
        poller.register(self.sock, events)
        while True:
            if stop is not None and stop.is_set():
                raise Refused("stopped")
            left = deadline - time.monotonic()
            if left <= 0:
                raise Refused("cannot connect (no answer within the time)")
            if poller.poll(min(left, 0.1) * 1000):
                return

    def _check_answer(self, head, key):
        lines = head.split(b"\r\n")
        first = lines[0].split(None, 2)
        if len(first) < 2 or not first[0].startswith(b"HTTP/") or not first[1].isdigit():
            raise Refused("its answer to the handshake was not HTTP")
        status = int(first[1])
        if status != 101:
            raise Refused("it answered HTTP %d, not a WebSocket" % status, status)
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            fields[name.strip().lower()] = value.strip()
        if fields.get(b"upgrade", b"").lower() != b"websocket" or \
                b"upgrade" not in fields.get(b"connection", b"").lower():
            raise Refused("it answered 101 with no WebSocket upgrade", status)
        if fields.get(b"sec-websocket-accept") != accept_of(key):
            raise Refused("it answered the handshake with the wrong Sec-WebSocket-Accept", status)
        if fields.get(b"sec-websocket-extensions"):
            # None was asked for: frames compressed by one would not be read right.
            raise Refused("it answered with an extension the client did not ask for", status)

    def abort(self):
        """The connection ended at once, from any thread: a blocked receive() returns."""
        shut_down(self.sock)

    def release(self):
        sock, self.sock = self.sock, None
        if sock is not None:
            try:
                sock.close()
            except OSError:
                pass

    # -- frames -----------------------------------------------------------------------------------

    def send(self, opcode, payload=b""):
        try:
            self.sock.sendall(frame(opcode, payload))
        except (OSError, AttributeError):
            pass    # the reading side finds the connection gone

    def ping(self, payload=b""):
        self.send(0x9, payload)

    def close(self, code=1000, reason=b""):
        """A close frame with code, once (the answer to the peer's own, or ours first)."""
        if not self.sent_close:
            self.sent_close = True
            self.send(0x8, struct.pack("!H", code) + reason)

    def fail(self, code, why, kind="protocol"):
        self.close(code)
        self.abort()
        raise Failed(why, kind)

    def receive(self):
        """The next message: (TEXT, str), (BINARY, bytes), (CLOSE, (code, reason)) once the peer
        closed (our close frame answered), or (TIMEOUT, None) when nothing came for `wait` seconds;
        Failed when the connection broke."""
        while True:
            got = self._frame()
            if got is None:
                if not self._read():
                    return TIMEOUT, None
                continue
            fin, opcode, payload = got
            if opcode >= 0x8:
                if opcode == 0x8:
                    if len(payload) == 1:
                        self.fail(PROTOCOL_ERROR, "a close frame one byte long")
                    code = struct.unpack("!H", payload[:2])[0] if payload else NO_STATUS
                    try:
                        reason = payload[2:].decode("utf-8")
                    except UnicodeDecodeError:
                        reason = ""
                    self.closed = (code, reason)
                    self.close(code if payload else 1000)
                    return CLOSE, self.closed
                if opcode == 0x9:
                    self.send(0xA, payload)
                elif opcode != 0xA:
                    self.fail(PROTOCOL_ERROR, "a frame of an unknown kind (%d)" % opcode)
                continue
            if opcode == 0x0:
                if self.pieces is None:
                    self.fail(PROTOCOL_ERROR, "a continuation with no message begun")
                self.pieces[1].append(payload)
                self.pieces[2] += len(payload)
                if self.pieces[2] > self.max_message:
                    self.fail(TOO_BIG, "a message over %d bytes" % self.max_message, "too big")
                if not fin:
                    continue
                opcode, parts, _size = self.pieces
                self.pieces = None
                payload = b"".join(parts)
            elif opcode in (0x1, 0x2):
                if self.pieces is not None:
                    self.fail(PROTOCOL_ERROR, "a new message inside a fragmented one")
                if not fin:
                    self.pieces = [opcode, [payload], len(payload)]
                    continue
            else:
                self.fail(PROTOCOL_ERROR, "a frame of an unknown kind (%d)" % opcode)
            if opcode == 0x2:
                return BINARY, payload
            try:
                return TEXT, payload.decode("utf-8")
            except UnicodeDecodeError:
                self.fail(NOT_TEXT, "a text message not in UTF-8")

    def ready(self):
        """Whether a whole frame is already read and waiting: the caller's messages of one read
        are then not all taken yet."""
        extent = frame_extent(self.buffer)
        return extent is not None and len(self.buffer) >= extent[0] + extent[1]

    def _read(self):
        """More bytes from the socket into the buffer; False when the read timed out."""
        try:
            got = self.sock.recv(READ_SIZE)
        except (BlockingIOError, socket.timeout):
            return False
        except OSError as e:
            self.abort()
            raise Failed("the connection failed (%s)" % (e.strerror or e), "cut")
        except AttributeError:
            raise Failed("the connection was ended", "stopped")
        if not got:
            self.abort()
            raise Failed("the connection dropped with no close frame", "cut")
        self.last_heard = time.monotonic()
        self.buffer = self.buffer + got if self.buffer else got
        return True

    def _frame(self):
        """(fin, opcode, payload) of the first whole frame in the buffer, taken from it; None when
        it holds no whole frame yet."""
        buffer = self.buffer
        have = len(buffer)
        if have < 2:
            return None
        b0, b1 = buffer[0], buffer[1]
        if b0 & 0x70:
            self.fail(PROTOCOL_ERROR, "a frame with reserved bits set")
        if b1 & 0x80:
            self.fail(PROTOCOL_ERROR, "a masked frame from the server")
        extent = frame_extent(buffer)
        if extent is None:
            return None
        start, n = extent
        opcode = b0 & 0x0F
        if opcode >= 0x8 and (n > 125 or not b0 & 0x80):
            self.fail(PROTOCOL_ERROR, "a control frame fragmented or over 125 bytes")
        if n > self.max_message:
            # Refused before it is read: a frame's length says what it would cost.
            self.fail(TOO_BIG, "a message over %d bytes" % self.max_message, "too big")
        end = start + n
        if have < end:
            return None
        payload = buffer[start:end]
        self.buffer = buffer[end:] if have > end else b""
        return b0 & 0x80, opcode, payload
