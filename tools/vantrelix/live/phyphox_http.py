"""The phyphox feed's HTTP clients: GET requests on one connection kept open, blocking, from the
poll's thread, each answer's body or NoAnswer saying why there is none.

StdHTTP, on the standard library's http.client, is the feed's. PhoneHTTP, written for this feed,
costs the feed's process about half as much (0.65 % of a core against 1.23 %), but the whole
feed on http.client stays well within its 2.5 % (bench/README.md), so the standard client is
taken. PhoneHTTP stays beside it, tested alike, for the bench's comparison in each run and for a
change (the freshness of a phone whose server writes an answer's head and body apart) that the
standard client's buffered reads would not allow."""

import http.client
import select
import socket
import struct
import time
import urllib.parse

from .net import shut_down

# A phyphox answer at most. The feed asks only for the recent past (a second of history, or what
# came since the last answer), a few kB; a backlog of ten seconds at 500 Hz is 300 kB. A larger
# answer is none the feed asked for: refused before it is read, so that it never costs the memory
# a million values parsed would (about 0.5 GB).
MAX_ANSWER = 8 * 1024 * 1024
HEAD_MAX = 64 * 1024           # an answer's head; also the most one read takes
REQUEST_TIMEOUT_S = 2.0         # an answer later than this is lost; the next request is made
# Linux only: elsewhere the answers take what the system does.
TCP_QUICKACK = getattr(socket, "TCP_QUICKACK", None)


def quick_ack(sock):
    """What comes on sock is acknowledged at once, not up to 40 ms later. A phone whose server
    writes an answer's head and its body apart, with Nagle's algorithm on (Python's http.server
    does), sends the body only once the head is acknowledged; a request sent right after an answer
    puts Linux's TCP in its delayed mode, and every answer then waited for the timer. The kernel
    leaves the quick mode by itself, so it is asked for again after each request (and, where the
    client reads itself, after each read)."""
    if TCP_QUICKACK is not None and sock is not None:
        try:
            sock.setsockopt(socket.IPPROTO_TCP, TCP_QUICKACK, 1)
        except OSError:
            pass


class NoAnswer(Exception):
    """A request that got no whole answer: why in words, and lost, the kind the status counts
    ("slow", "cut", "lost", "too large") or None (the phone not there)."""

    def __init__(self, why, lost=None):
        Exception.__init__(self, why)
        self.why = why
        self.lost = lost


def too_large():
    return NoAnswer("an answer was over %d MiB" % (MAX_ANSWER >> 20), "too large")


class PhoneHTTP:
    """GET requests to phyphox's remote access on one connection kept open, blocking, from the
    poll's thread. The app's answers are small and plain (a Content-Length, or chunks, or until
    it closes); a request is the request line and Host alone, as the app needs no more. Any
    answer that goes wrong closes the connection, so a late answer is never read as the next.

    It is asked about 30 times a second, so the usual answer costs as few system calls and Python
    objects as it can: the socket blocks with the kernel's own timeouts (SO_RCVTIMEO, not
    Python's, which polls before each read and sets the socket's mode each time), each read lands
    in one buffer kept for the connection, and an answer that comes in one read is taken from it
    with its length read from its head."""

    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        self.address = (parts.hostname, parts.port or 80)
        self.base = b"GET " + parts.path.encode("ascii")
        self.head = (" HTTP/1.1\r\nHost: %s\r\n\r\n" % parts.netloc).encode("ascii")
        self.sock = None
        self.idle = None            # a poll object on the socket: is anything waiting on it?
        self.timeout = None         # the socket's SO_RCVTIMEO, in seconds
        self.chunk = bytearray(HEAD_MAX)
        self.view = memoryview(self.chunk)
        self.buffer = bytearray()   # what has come and is not yet taken
        self.got = False            # a byte of the answer being read has come

    def close(self):
        sock, self.sock = self.sock, None
        self.idle = None
        self.buffer = bytearray()
        if sock is not None:
            try:
                sock.close()
            except OSError:
                pass

    def abort(self):
        """From another thread: a wait for an answer ends now (the request fails)."""
        shut_down(self.sock)

    def set_timeout(self, seconds, send=False):
        """The kernel's timeout of each read (and of each write: send) on the socket."""
        seconds = max(0.001, seconds)
        value = struct.pack("ll", int(seconds), int((seconds - int(seconds)) * 1e6))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, value)
        if send:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, value)
        self.timeout = seconds

    def connect(self, deadline):
        try:
            sock = socket.create_connection(self.address, timeout=REQUEST_TIMEOUT_S)
        except socket.timeout:
            raise NoAnswer("no answer within %g s" % REQUEST_TIMEOUT_S, "slow")
        except OSError as e:
            raise NoAnswer("cannot connect (%s)" % (e.strerror or str(e) or "refused"))
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.settimeout(None)
            self.sock = sock
            self.set_timeout(REQUEST_TIMEOUT_S, send=True)
            if self.timeout > deadline - time.monotonic():
                self.set_timeout(deadline - time.monotonic())
            self.idle = select.poll()
            self.idle.register(sock, select.POLLIN | select.POLLPRI)
        except OSError as e:
            self.close()
            raise NoAnswer("cannot connect (%s)" % (e.strerror or str(e)))

    def get(self, path):
        """The body of the phone's 200 answer to GET path (from the server's root); NoAnswer
        otherwise."""
        if isinstance(path, str):
            path = path.encode("ascii")
        deadline = time.monotonic() + REQUEST_TIMEOUT_S
        if self.sock is not None and (self.buffer or self.idle.poll(0)):
            # Closed by the phone while idle (the app gone, say), or bytes no request asked
            # for: a new connection, and no answer counted lost, since none was asked for on it.
            self.close()
        if self.sock is None:
            self.connect(deadline)
        elif self.timeout != REQUEST_TIMEOUT_S:
            try:
                self.set_timeout(REQUEST_TIMEOUT_S)
            except OSError:
                self.close()
                self.connect(deadline)
        self.got = False
        try:
            self.sock.sendall(self.base + path + self.head)
            self.quick_ack()
            status, keep, body = self.answer(deadline)
        except NoAnswer:
            self.close()
            raise
        except (socket.timeout, BlockingIOError):
            # BlockingIOError: the kernel's timeout of a read or a write ran out.
            self.close()
            raise NoAnswer("no answer within %g s" % REQUEST_TIMEOUT_S, "slow")
        except OSError as e:
            self.close()
            raise NoAnswer("an answer was cut off" if self.got else str(e.strerror or e),
                           "cut" if self.got else None)
        if not keep:
            self.close()
        if status != 200:
            self.close()
            raise NoAnswer("it answered HTTP %d" % status)
        return body

    def quick_ack(self):
        quick_ack(self.sock)

    def more(self, deadline):
        """The next bytes from the phone, added to the buffer."""
        if self.got:
            # A read after the answer's first: within what is left of the request's time.
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout()
            self.set_timeout(left)
        n = self.sock.recv_into(self.chunk)
        self.quick_ack()
        if not n:
            if self.got:
                raise NoAnswer("an answer was cut off", "cut")
            raise NoAnswer("the phone closed the connection", "lost")
        self.got = True
        self.buffer += self.view[:n]

    def take(self, n, deadline):
        buffer = self.buffer
        if n > 2 * HEAD_MAX and len(buffer) < n:
            # A long body is read straight into a buffer of its own length: no copies of it grow.
            data = bytearray(n)
            have = len(buffer)
            data[:have] = buffer
            del buffer[:]
            view = memoryview(data)
            while have < n:
                if self.got:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        raise socket.timeout()
                    self.set_timeout(left)
                got = self.sock.recv_into(view[have:])
                if not got:
                    raise NoAnswer("an answer was cut off", "cut")
                self.got = True
                have += got
            view.release()
            return data
        while len(buffer) < n:
            self.more(deadline)
        data = bytes(buffer[:n])
        del buffer[:n]
        return data

    def upto(self, mark, limit, deadline):
        """The bytes before the next mark, taken with the mark; an answer that has not given
        one within limit bytes is cut."""
        while True:
            end = self.buffer.find(mark)
            if end >= 0:
                break
            if len(self.buffer) > limit:
                raise NoAnswer("an answer was cut off or not JSON", "cut")
            self.more(deadline)
        data = bytes(self.buffer[:end])
        del self.buffer[:end + len(mark)]
        return data

    def line(self, deadline):
        return self.upto(b"\r\n", MAX_ANSWER, deadline)

    def answer(self, deadline):
        """(status, whether the connection stays open, body)."""
        lines = self.upto(b"\r\n\r\n", HEAD_MAX, deadline).split(b"\r\n")
        first = lines[0].split(None, 2)
        if len(first) < 2 or not first[0].startswith(b"HTTP/") or not first[1].isdigit():
            raise NoAnswer("an answer was not HTTP")
        status = int(first[1])
        length = None
        connection = coding = b""
        for text in lines[1:]:
            name, _, value = text.partition(b":")
            name = name.strip().lower()
            if name == b"content-length":
                length = value.strip()
            elif name == b"connection":
                connection = value.strip().lower()
            elif name == b"transfer-encoding":
                coding = value.strip().lower()
        keep = b"close" not in connection and (first[0] != b"HTTP/1.0" or b"keep-alive" in connection)
        if b"chunked" in coding:
            chunks = []
            size = 0
            while True:
                n = self.line(deadline).split(b";", 1)[0].strip()
                try:
                    n = int(n, 16)
                except ValueError:
                    raise NoAnswer("an answer was cut off or not JSON", "cut")
                if n == 0:
                    while self.line(deadline):
                        pass
                    break
                size += n
                if size > MAX_ANSWER:
                    raise too_large()
                chunks.append(self.take(n, deadline))
                self.take(2, deadline)
            return status, keep, b"".join(chunks)
        if length is not None:
            if not length.isdigit():
                raise NoAnswer("an answer was cut off or not JSON", "cut")
            if int(length) > MAX_ANSWER:
                raise too_large()
            return status, keep, self.take(int(length), deadline)
        # No length: the answer ends where the phone closes the connection.
        while True:
            if len(self.buffer) > MAX_ANSWER:
                raise too_large()
            try:
                self.more(deadline)
            except NoAnswer as e:
                if e.lost == "cut" or not self.buffer:
                    break
                raise
        body, self.buffer = bytes(self.buffer), bytearray()
        return status, False, body



class StdHTTP:
    """GET requests to phyphox's remote access through http.client, on one connection kept open.
    A connection the phone closed while idle, or with bytes no request asked for waiting on it,
    is opened anew before the request (no answer is then counted lost: none was asked for on
    it); any answer that goes wrong closes it, so that a late answer is never read as the next."""

    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        self.host, self.port = parts.hostname, parts.port or 80
        self.base = parts.path
        self.conn = None
        self.idle = None            # a poll object on the socket: is anything waiting on it?

    @property
    def sock(self):
        return self.conn.sock if self.conn is not None else None

    def close(self):
        conn, self.conn = self.conn, None
        self.idle = None
        if conn is not None:
            conn.close()

    def abort(self):
        """From another thread: a wait for an answer ends now (the request fails)."""
        shut_down(self.sock)

    def connect(self):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=REQUEST_TIMEOUT_S)
        try:
            conn.connect()
            conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except socket.timeout:
            conn.close()
            raise NoAnswer("no answer within %g s" % REQUEST_TIMEOUT_S, "slow")
        except OSError as e:
            conn.close()
            raise NoAnswer("cannot connect (%s)" % (e.strerror or str(e) or "refused"))
        self.conn = conn
        self.idle = select.poll()
        self.idle.register(conn.sock, select.POLLIN | select.POLLPRI)

    def get(self, path):
        """The body of the phone's 200 answer to GET path (from the server's root); NoAnswer
        otherwise."""
        if isinstance(path, bytes):
            path = path.decode("ascii")
        if self.conn is not None and self.idle.poll(0):
            self.close()
        if self.conn is None:
            self.connect()
        answered = False
        try:
            conn = self.conn
            conn.putrequest("GET", self.base + path, skip_accept_encoding=True)
            conn.endheaders()
            quick_ack(conn.sock)
            answer = conn.getresponse()
            answered = True
            if answer.status != 200:
                self.close()
                raise NoAnswer("it answered HTTP %d" % answer.status)
            if answer.length is not None:
                if answer.length > MAX_ANSWER:
                    raise too_large()
                body = answer.read()
            else:
                # Chunks, or to the close: read in pieces, so that an endless one is cut short.
                pieces, size = [], 0
                while True:
                    piece = answer.read(HEAD_MAX)
                    if not piece:
                        break
                    size += len(piece)
                    if size > MAX_ANSWER:
                        raise too_large()
                    pieces.append(piece)
                body = b"".join(pieces)
            if answer.will_close:
                self.close()
            return body
        except NoAnswer:
            self.close()
            raise
        except socket.timeout:
            self.close()
            raise NoAnswer("no answer within %g s" % REQUEST_TIMEOUT_S, "slow")
        except http.client.RemoteDisconnected:
            self.close()
            raise NoAnswer("the phone closed the connection", "lost")
        except http.client.IncompleteRead:
            self.close()
            raise NoAnswer("an answer was cut off", "cut")
        except (http.client.HTTPException, ValueError) as e:
            self.close()
            if answered:
                raise NoAnswer("an answer was cut off or not HTTP (%s)" % type(e).__name__, "cut")
            raise NoAnswer("an answer was not HTTP")
        except OSError as e:
            self.close()
            raise NoAnswer("an answer was cut off" if answered else str(e.strerror or e),
                           "cut" if answered else None)
