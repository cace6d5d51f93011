"""A real phone drives the simulated handset live: phyphox's remote access, polled, and Sensor
Logger's HTTP Push, listened for. The samples the phone gives go to the service as soon as they
come, those of one answer or message on one line, `sample T X Y Z [T X Y Z ...]`
(handset/README.md): T in seconds from the feed's first sample, never going back, X Y Z milli-g in
the handset's direction (the phone's force felt, negated), so that the tracker's low-pass and dwell
run in the phone's own time.

The API, for run, watch and the mirror (through LiveThread) and for any aiohttp event loop (the
browser panel's):

    source = PhyphoxSource(url, send, save=None, flush=None)
    source = ListenSource(port, send, host=None, save=None, flush=None)
    source = make_source(phone, send, save=None, flush=None)   # ("phyphox", URL), ("listen", "[ADDR:]PORT")
    await source.start()     # LiveError (one line, for the user) if it cannot start: a bad URL or
                             # port, the port taken, the phone's experiment not one with gravity,
                             # the save file not writable. A phone not answering yet is no error:
                             # the source retries every second and says so.
    source.status()          # one line in words: the source, samples a second, the newest
                             # sample's age, what was dropped, and a pause, loss or retry
    source.stats()           # the same as a dict (samples, rate, age_ms, dropped, state, ...)
    source.listening         # ListenSource: the addresses the phone can be pointed at
    await source.stop()      # stops polling or listening, sends `sample end` (the handset rests
                             # in the last sample), closes the save file

send(line) is called with one command line, without its line end: by ListenSource on the event
loop's thread, by PhyphoxSource on its poll's own thread (a blocking request there costs a fraction
of one through the event loop), so it must be safe to call from another thread (a Session's send
is), and it should not block for long (a write to the service's pipe). An exception from it is
counted and shown in the status, never raised into the feed. An answer's or a message's samples go
in one `sample` line (at most LINE_SAMPLES a line), so that the service reads and answers one line
for the lot, not one a sample. flush(), when given, is called once the lines of one answer or
message have been sent: a send that only buffers them then costs the service one wake-up.

save names a CSV file written with every sample as it was applied, in phyphox's export format
(`"Time (s)","Acceleration x (m/s^2)",...`, the phone's m/s^2), so `trace FILE` plays the session
back to the same readings and orientation.

LiveThread(source) runs a source on an event loop of its own thread, for the tools that have none:
.start() (raises LiveError), .status(), .stats(), .stop(). session_source(phone, session, save)
makes a source that sends to a tools Session (vantrelix_session.py), buffered a batch at a time.
"""

import asyncio
import collections
import json
import math
import re
import select
import socket
import struct
import subprocess
import threading
import time
import urllib.parse

from aiohttp import web

STANDARD_GRAVITY = 9.80665
# m/s^2 of the force the phone felt to milli-g of the gravity vector, as the service's trace
# reader turns a recording's value (the same double, so a saved session plays back the same).
TO_MILLI_G = -(1000 / STANDARD_GRAVITY)
MAX_BODY = 1024 * 1024          # a Sensor Logger message; 0.2 s of every sensor is a few kB
MAX_ANSWER = 64 * 1024 * 1024   # a phyphox answer; a full update of an hour at 500 Hz fits
HEAD_MAX = 64 * 1024           # an answer's head; also the most one read takes
# phyphox is asked every POLL_PERIOD_S (start to start), with at least POLL_GAP_S between an
# answer and the next request: the newest sample is then about half a period old when the viewer
# reads it (the rows' age is half a period and some 11 ms: 34 ms keeps it under 30 ms), and each
# request wakes the poll's thread at least twice, which is most of what the feed costs.
POLL_PERIOD_S = 0.034
POLL_GAP_S = 0.02
PAUSED_GAP_S = 0.1              # while the phone's measurement is paused
REQUEST_TIMEOUT_S = 2.0         # an answer later than this is lost; the next request is made
RETRY_S = 1.0                   # a phone that does not answer is asked again at most this often
HISTORY_S = 1.0                 # of what an experiment had before the feed, only this is applied
# m/s^2: anything stronger is no reading of a phone's. Under the service's 1e6 milli-g (9806.65
# m/s^2), which refuses a line with such a sample whole, its other samples too.
MAX_VALUE = 9800
SEEN_MESSAGES = 4096            # Sensor Logger messages remembered, to tell one sent again
PENDING_HALVES = 4096           # accelerometer or gravity samples waiting for the other half
# Samples on one `sample` line at most: an answer's or a message's (a few to 40) go on one, the
# backlog of a phone back after an outage on several, each well within the service's line limit.
LINE_SAMPLES = 100
CSV_HEADER = ('"Time (s)","Acceleration x (m/s^2)","Acceleration y (m/s^2)",'
              '"Acceleration z (m/s^2)","Absolute acceleration (m/s^2)"\n')
EXPERIMENT = "Acceleration with g"


class LiveError(Exception):
    pass


def _no_constant(name):
    raise ValueError("%s is no JSON number" % name)


# Made once: json.loads with an option makes a decoder each call, about 30 times a second here.
_DECODER = json.JSONDecoder(parse_constant=_no_constant)


def parse_json(body):
    """JSON as the apps send it (text, or bytes in any of JSON's encodings): NaN and Infinity,
    which JSON has not, are refused, and so is nesting too deep to read; ValueError says what is
    wrong."""
    try:
        if not isinstance(body, str):
            body = body.decode(json.detect_encoding(body), "surrogatepass")
        if body.startswith("\ufeff"):
            raise ValueError("Unexpected UTF-8 BOM (decode using utf-8-sig)")
        return _DECODER.decode(body)
    except RecursionError:
        raise ValueError("nested too deeply")


def number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def csv_number(v):
    """A number as phyphox's export writes it (1.2345E-1), with every digit of the double."""
    mantissa, exponent = ("%.16E" % v).split("E")
    return "%sE%d" % (mantissa, int(exponent))


def parse_listen(text):
    """'PORT' or 'ADDR:PORT' -> (host or None for all interfaces, port)."""
    host, _, port = text.rpartition(":")
    host = host.strip("[]") or None
    if not port.isdigit() or not 0 <= int(port) <= 65535:
        raise LiveError("--listen takes [ADDR:]PORT, a port 0-65535 (got '%s')" % text)
    return host, int(port)


def check_phone(phyphox=None, listen=None, phone_page=None):
    """The phone a command line names, checked: ("phyphox", URL), ("listen", "[ADDR:]PORT"),
    ("phone-page", "[ADDR:]PORT") or None; LiveError for a bad one."""
    if phyphox:
        check_phyphox_url(phyphox)
        return ("phyphox", phyphox)
    if listen:
        parse_listen(listen)
        return ("listen", listen)
    if phone_page:
        from .live_phone_page import check_phone_page
        check_phone_page(phone_page)
        return ("phone-page", phone_page)
    return None


def check_phyphox_url(url):
    """The base URL of phyphox's remote access, as the app shows it (http://HOST:PORT)."""
    text = url.strip()
    if "://" not in text:
        text = "http://" + text
    parts = urllib.parse.urlsplit(text)
    if parts.scheme != "http" or not parts.hostname:
        raise LiveError("--phyphox takes the URL the app shows under 'Allow remote access', "
                        "like http://192.168.1.23:8080 (got '%s')" % url)
    try:
        parts.port
    except ValueError:
        raise LiveError("--phyphox: '%s' has no valid port" % url)
    return "http://%s%s" % (parts.netloc, parts.path.rstrip("/"))


def this_machines_addresses():
    """The PC's IPv4 addresses a phone on its network could reach, best first."""
    found = []
    try:
        out = subprocess.run(["ip", "-o", "-4", "addr", "show", "scope", "global"],
                             capture_output=True, text=True, timeout=5).stdout
        found = re.findall(r"\binet (\d+\.\d+\.\d+\.\d+)/", out)
    except (OSError, subprocess.SubprocessError):
        pass
    if not found:
        try:
            found = [a for a in socket.gethostbyname_ex(socket.gethostname())[2]
                     if not a.startswith("127.")]
        except OSError:
            pass
    return found


class Timeline:
    """The feed's time: seconds from its first sample, carried on (never back) when the phone's
    own clock starts again (a cleared experiment, another one, another Sensor Logger session)."""

    def __init__(self, unit=1.0):
        self.unit = unit            # seconds per unit of the phone's time
        self.base = None            # the phone's time of this run's first sample
        self.offset = 0.0           # the feed's time of that sample
        self.last = None            # the feed's time of the last sample applied
        self.step = 0.005           # the last interval between samples

    def new_run(self):
        if self.last is not None:
            self.base = None
            self.offset = self.last + self.step

    def at(self, phone_time):
        if self.base is None:
            self.base = phone_time
        # Whole microseconds, as a recording's times are played: the saved file gives the
        # tracker the very times the feed gave it.
        t = round(self.offset + (phone_time - self.base) * self.unit, 6)
        if self.last is not None and t < self.last:
            t = self.last
        return t

    def applied(self, t):
        if self.last is not None and t > self.last:
            self.step = t - self.last
        self.last = t


class Feed:
    """What every source shares: samples to the service (and the save file), and the counts the
    status shows."""

    def __init__(self, send, save=None, flush=None):
        self.send = send
        self.send_flush = flush
        self.save_path = save
        self.save = None
        self.timeline = None
        self.applied = 0
        self.arrivals = collections.deque()    # monotonic time of each sample of the last second
        self.newest_at = None                  # monotonic time the newest sample came
        self.dropped = collections.Counter()   # why -> samples
        self.send_failures = 0
        self.send_error = None
        self.ended = False
        self.pending = []                      # (t, x, y, z) taken, not yet sent

    def open_save(self):
        if self.save_path:
            try:
                self.save = open(self.save_path, "w", encoding="ascii", newline="")
                self.save.write(CSV_HEADER)
            except OSError as e:
                raise LiveError("cannot write %s: %s" % (self.save_path, e.strerror))

    def apply(self, t, x, y, z):
        """One sample: t the feed's seconds, x y z the phone's m/s^2 (the force it felt). It goes
        to the service with the rest of its answer or message, at flush()."""
        if not (type(x) is float and type(y) is float and type(z) is float):
            for v in (x, y, z):
                if not number(v):
                    self.dropped["not a number"] += 1
                    return False
        # NaN and infinity fail the comparison.
        if not (-MAX_VALUE <= x <= MAX_VALUE and -MAX_VALUE <= y <= MAX_VALUE and -MAX_VALUE <= z <= MAX_VALUE):
            self.dropped["not a number"] += 1
            return False
        self.pending.append((t, x, y, z))
        self.timeline.applied(t)
        return True

    def send_pending(self):
        """The samples apply() took, as `sample` lines of up to LINE_SAMPLES each: the service
        reads and answers a line once, whatever it carries."""
        pending, self.pending = self.pending, []
        for first in range(0, len(pending), LINE_SAMPLES):
            chunk = pending[first:first + LINE_SAMPLES]
            line = "sample " + " ".join("%r %r %r %r" % (float(t), float(x) * TO_MILLI_G, float(y) * TO_MILLI_G,
                                                         float(z) * TO_MILLI_G) for t, x, y, z in chunk)
            try:
                self.send(line)
            except Exception as e:  # the service gone, say: counted, shown, never the feed's end
                self.send_failures += len(chunk)
                self.send_error = str(e) or type(e).__name__
                continue
            now = time.monotonic()
            self.applied += len(chunk)
            self.newest_at = now
            self.arrivals.extend([now] * len(chunk))
            if self.save is not None:
                self.save.write("".join("%s,%s,%s,%s,%s\n" % (
                    csv_number(t), csv_number(x), csv_number(y), csv_number(z),
                    csv_number(math.sqrt(x * x + y * y + z * z))) for t, x, y, z in chunk))

    def flush(self):
        """The lines sent: the write to the service comes last, so that its answer finds the
        sender asleep, not holding the interpreter the reader of the answers needs."""
        if self.pending:
            self.send_pending()
        if self.save is not None:
            try:
                self.save.flush()
            except OSError:
                pass
        if self.send_flush is not None:
            try:
                self.send_flush()
            except Exception as e:
                self.send_failures += 1
                self.send_error = str(e) or type(e).__name__

    def end(self):
        if self.ended:
            return
        self.ended = True
        if self.pending:
            self.send_pending()
        if self.applied:
            try:
                self.send("sample end")
                if self.send_flush is not None:
                    self.send_flush()
            except Exception:
                pass
        if self.save is not None:
            try:
                self.save.close()
            except OSError:
                pass
            self.save = None

    def rate(self):
        now = time.monotonic()
        while self.arrivals and now - self.arrivals[0] > 1.0:
            self.arrivals.popleft()
        return len(self.arrivals)

    def age_ms(self):
        return None if self.newest_at is None else (time.monotonic() - self.newest_at) * 1000

    def counts(self):
        """'samples, rate, age, dropped' in words."""
        words = ["%d samples/s" % self.rate()]
        age = self.age_ms()
        if age is not None:
            words.append("newest %s old" % ("%d ms" % age if age < 10000 else "%d s" % (age / 1000)))
        dropped = sum(self.dropped.values())
        if dropped:
            words.append("dropped %d (%s)" % (dropped, ", ".join(
                "%d %s" % (n, why) for why, n in sorted(self.dropped.items()))))
        if self.send_failures:
            words.append("%d not applied: %s" % (self.send_failures, self.send_error))
        return ", ".join(words)

    def stats(self):
        return {"samples": self.applied, "rate": self.rate(), "age_ms": self.age_ms(),
                "dropped": dict(self.dropped), "send_failures": self.send_failures}


# ------------------------------------------------------------------------------------------------
# phyphox


def accelerometer_buffers(config):
    """The buffer names of the experiment's accelerometer (x, y, z, t) from phyphox's /config;
    LiveError saying which experiment to open when it has none with gravity."""
    if not isinstance(config, dict) or not isinstance(config.get("inputs"), list):
        raise LiveError("the phone's /config is not phyphox's (no inputs)")
    title = config.get("localTitle") or config.get("title") or "?"
    sources = []
    for item in config["inputs"]:
        if not isinstance(item, dict):
            continue
        sources.append(item.get("source"))
        if item.get("source") != "accelerometer":
            continue
        names = {}
        outputs = item.get("outputs")
        for output in outputs if isinstance(outputs, list) else [outputs]:
            if isinstance(output, dict):
                for key, value in output.items():
                    if isinstance(value, str):
                        names[key] = value
        if all(k in names for k in "xyzt"):
            return names["x"], names["y"], names["z"], names["t"]
    if "linear_acceleration" in sources:
        raise LiveError("the phone's experiment '%s' measures acceleration without g "
                        "(linear_acceleration): open '%s' in phyphox instead" % (title, EXPERIMENT))
    raise LiveError("the phone's experiment '%s' has no accelerometer: open '%s' in phyphox"
                    % (title, EXPERIMENT))



class NoAnswer(Exception):
    """A request that got no whole answer: why in words, and lost, the kind the status counts
    ("slow", "cut", "lost") or None (the phone not there)."""

    def __init__(self, why, lost=None):
        Exception.__init__(self, why)
        self.why = why
        self.lost = lost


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
        sock = self.sock
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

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

    def more(self, deadline):
        """The next bytes from the phone, added to the buffer."""
        if self.got:
            # A read after the answer's first: within what is left of the request's time.
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout()
            self.set_timeout(left)
        n = self.sock.recv_into(self.chunk)
        if not n:
            if self.got:
                raise NoAnswer("an answer was cut off", "cut")
            raise NoAnswer("the phone closed the connection", "lost")
        self.got = True
        self.buffer += self.view[:n]

    def take(self, n, deadline):
        buffer = self.buffer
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
                    raise NoAnswer("an answer was cut off or not JSON", "cut")
                chunks.append(self.take(n, deadline))
                self.take(2, deadline)
            return status, keep, b"".join(chunks)
        if length is not None:
            if not length.isdigit() or int(length) > MAX_ANSWER:
                raise NoAnswer("an answer was cut off or not JSON", "cut")
            return status, keep, self.take(int(length), deadline)
        # No length: the answer ends where the phone closes the connection.
        while len(self.buffer) <= MAX_ANSWER:
            try:
                self.more(deadline)
            except NoAnswer as e:
                if e.lost == "cut" or not self.buffer:
                    break
                raise
        body, self.buffer = bytes(self.buffer), bytearray()
        return status, False, body


class PhyphoxSource:
    """Polls phyphox's remote access: /config for the accelerometer's buffers, then /get for what
    came after the last time taken, one request in flight."""

    kind = "phyphox"

    def __init__(self, url, send, save=None, flush=None):
        self.url = check_phyphox_url(url)
        self.feed = Feed(send, save, flush)
        self.feed.timeline = Timeline()
        self.http = None            # a PhoneHTTP once started
        self.thread = None          # the poll's
        # Held while the feed runs, let go by stop: the poll's wait ends at once. A bare lock's
        # timed acquire is one wait in the kernel; an Event's wait builds a lock and a condition
        # around it each time, 30 times a second.
        self.wake = threading.Lock()
        self.wake.acquire()
        self.names = None           # x, y, z, t buffers
        self.queries = None         # what query() made of the names
        self.session = None         # the app's experiment session
        self.threshold = None       # the phone's time of the last sample taken
        self.started_session = None  # the session the feed has started the measurement of
        self.measuring = None
        self.state = "connecting"
        self.problem = None         # why the phone is not answering, while it is not
        self.failing_since = None
        self.recoveries = 0
        self.lost = collections.Counter()   # answers lost, cut, slow
        self.refusal = None         # the experiment is not one the feed can take
        self.answers = 0
        self.failures = 0           # requests in a row that got no answer
        self.fresh = True           # no answer of this experiment taken yet
        self.stopping = False

    def describe(self):
        return "phyphox %s" % self.url

    async def start(self):
        self.feed.open_save()
        self.http = PhoneHTTP(self.url)
        try:
            # The first /config on a thread: it blocks for up to REQUEST_TIMEOUT_S.
            await asyncio.get_running_loop().run_in_executor(None, self.read_config, True)
        except LiveError:
            self.http.close()
            self.feed.end()
            raise
        self.thread = threading.Thread(target=self.run, name="phyphox", daemon=True)
        self.thread.start()

    async def stop(self):
        self.stopping = True
        try:
            self.wake.release()
        except RuntimeError:        # stopped already
            pass
        if self.http is not None:
            self.http.abort()       # a request waiting for its answer ends at once
        if self.thread is not None:
            await asyncio.get_running_loop().run_in_executor(None, self.thread.join)
        if self.http is not None:
            self.http.close()
        self.feed.end()
        self.state = "stopped"

    def fetch(self, path):
        """The JSON the phone answers at path, or None with the reason counted (the phone gone,
        an answer lost, cut or slow)."""
        try:
            body = self.http.get(path)
        except NoAnswer as e:
            if self.stopping:
                return None
            if e.lost is not None:
                self.lost[e.lost] += 1
            self.failed(e.why)
            return None
        try:
            answer = parse_json(body) if len(body) <= MAX_ANSWER else None
        except ValueError:
            answer = None
        if answer is None:
            self.lost["cut"] += 1
            self.failed("an answer was cut off or not JSON")
            return None
        self.answered()
        return answer

    def failed(self, why):
        self.problem = why
        self.failures += 1
        if self.failing_since is None:
            self.failing_since = time.time()

    def answered(self):
        if self.failing_since is not None:
            self.recoveries += 1
        self.failing_since = None
        self.problem = None
        self.failures = 0

    def read_config(self, first=False):
        config = self.fetch("/config")
        if config is None:
            return False
        try:
            names = accelerometer_buffers(config)
        except LiveError as e:
            if first:
                raise
            self.refusal = str(e)
            return False
        self.refusal = None
        self.names = names
        return True

    def run(self):
        """The poll, on a thread of its own: blocking calls on one socket cost the process about
        a quarter of what the same request costs through an event loop, and the loop is not woken
        at all (bench/README.md)."""
        next_try = 0.0
        while not self.stopping:
            now = time.monotonic()
            if self.failures > 1 or self.refusal is not None:
                # Asked again at most every RETRY_S: a phone gone, or the wrong experiment open.
                if now < next_try:
                    self.pause(next_try - now)
                    continue
            started = time.monotonic()
            next_try = started + RETRY_S
            if self.names is None or self.refusal is not None:
                self.read_config()
                continue
            answer = self.fetch(self.query())
            if answer is not None and not self.stopping:
                try:
                    self.take(answer)
                except (LookupError, TypeError, ValueError, AttributeError, OverflowError):
                    self.lost["not phyphox's"] += 1
                    self.failed("an answer was not phyphox's")
                self.feed.flush()
            if self.failures <= 1:
                # One answer lost is asked for again at once; a phone gone, every RETRY_S.
                if self.measuring is False:
                    self.pause(PAUSED_GAP_S)
                else:
                    self.pause(max(POLL_GAP_S, started + POLL_PERIOD_S - time.monotonic()))

    def pause(self, seconds):
        """The poll's wait: seconds, or until stop."""
        if self.wake.acquire(timeout=seconds):
            self.wake.release()

    def query(self):
        """/get for what came after the threshold, or for all, as the request's bytes; what the
        buffers' names make of it is worked out once an experiment, as it is asked about 30
        times a second."""
        if self.queries is None or self.queries[0] != self.names:
            x, y, z, t = self.names
            quote = urllib.parse.quote
            full = ("/get?" + "&".join("%s=full" % quote(n) for n in (t, x, y, z))).encode("ascii")
            after = ("/get?%s=%%s" % quote(t).replace("%", "%%") +
                     "".join("&%s=%%s" % quote(n).replace("%", "%%") for n in (x, y, z)))
            self.queries = (self.names, full, after, "%7C" + quote(t, safe=""))
        names, full, after, bar_t = self.queries
        if self.threshold is None:
            return full
        value = repr(self.threshold)
        ref = urllib.parse.quote(value, safe="") + bar_t
        return (after % (value, ref, ref, ref)).encode("ascii")

    def take(self, answer):
        self.answers += 1
        status = answer.get("status") or {}
        session = status.get("session")
        if self.session is not None and session != self.session:
            # Another experiment (or the same one opened again): its buffers may be others, its
            # time starts at 0. What this answer holds is read again from the new experiment.
            self.session = session
            self.threshold = None
            self.names = None
            self.feed.timeline.new_run()
            self.measuring = None
            self.fresh = True
            return
        self.session = session
        self.measuring = bool(status.get("measuring"))
        if not self.measuring and self.started_session != session:
            self.started_session = session
            self.fetch("/control?cmd=start")
            self.measuring = None   # until the next answer says
        if self.started_session is None or self.measuring:
            self.started_session = session
        buffers = answer["buffer"]
        x, y, z, t = self.names
        columns = [buffers[name] for name in (t, x, y, z)]
        values = [c.get("buffer") or [] for c in columns]
        full = any(c.get("updateMode") == "full" for c in columns)
        # Buffers are filled one after the other, so one answer can have more times than
        # values: the shortest decides, and the threshold comes from it, so the rest comes next.
        n = min(len(v) for v in values)
        times = values[0][:n]
        start = 0
        fresh, self.fresh = self.fresh, False
        if full:
            if self.threshold is not None:
                if self.threshold in times:
                    start = times.index(self.threshold) + 1
                else:
                    # Cleared on the phone: its time starts again, the feed's carries on.
                    self.feed.timeline.new_run()
                    self.threshold = None
            if n == 0:
                return
            if fresh:
                # What the experiment measured before the feed is history: only its last moment
                # (for the tracker's smoothing) goes to the handset.
                newest = next((v for v in reversed(times) if isinstance(v, (int, float))), None)
                if newest is not None:
                    while start < n and not (isinstance(times[start], (int, float))
                                             and times[start] >= newest - HISTORY_S):
                        start += 1
        last = self.threshold
        feed = self.feed
        at, apply, isfinite = feed.timeline.at, feed.apply, math.isfinite
        for phone_t, vx, vy, vz in zip(times[start:], values[1][start:n], values[2][start:n], values[3][start:n]):
            if not (type(phone_t) is float or number(phone_t)) or not isfinite(phone_t):
                feed.dropped["null"] += 1
                continue
            if last is not None and phone_t <= last:
                # The app compares its own times with the one asked, which it wrote with fewer
                # digits: the sample at the threshold can come again. It is no loss.
                continue
            last = phone_t
            if vx is None or vy is None or vz is None:
                feed.dropped["null"] += 1
                continue
            apply(at(phone_t), vx, vy, vz)
        if last is not None:
            self.threshold = last

    def condition(self):
        """One word for what the feed is doing: a tool says so when it changes."""
        if self.state == "stopped":
            return "stopped"
        if self.refusal is not None:
            return "refused"
        if self.failing_since is not None and self.failures > 1:
            return "retrying"
        if self.names is None:
            return "connecting"
        return "paused" if self.measuring is False else "live" if self.feed.applied else "waiting"

    def status(self):
        head = self.describe()
        if self.state == "stopped":
            return head + ": stopped"
        if self.refusal is not None:
            return "%s: %s (asking again every second)" % (head, self.refusal)
        if self.failing_since is not None:
            return "%s: no answer since %s: %s; retrying every second%s" % (
                head, time.strftime("%H:%M:%S", time.localtime(self.failing_since)), self.problem,
                ", readings hold" if self.feed.applied else "")
        if self.names is None:
            return head + ": connecting..."
        words = [self.feed.counts() if self.feed.applied else "connected, no sample yet"]
        if self.measuring is False:
            words.insert(0, "paused on the phone (press play there): the readings hold")
        lost = sum(self.lost.values())
        if lost:
            words.append("answers lost %d (%s)" % (lost, ", ".join(
                "%d %s" % (n, why) for why, n in sorted(self.lost.items()))))
        if self.recoveries:
            words.append("back after %d outage%s" % (self.recoveries, "s" if self.recoveries > 1 else ""))
        return "%s: %s" % (head, ", ".join(words))

    def stats(self):
        s = self.feed.stats()
        s.update(source=self.kind, url=self.url, measuring=self.measuring,
                 failing=self.failing_since is not None, problem=self.problem,
                 refusal=self.refusal, lost=dict(self.lost), recoveries=self.recoveries,
                 answers=self.answers, status=self.status())
        return s


# ------------------------------------------------------------------------------------------------
# Sensor Logger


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

    def __init__(self, port, send, host=None, save=None, flush=None):
        self.host = host            # None: every interface, for a phone on the network
        self.port = port
        self.feed = Feed(send, save, flush)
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
        return "Sensor Logger on %s" % (", ".join(self.listening) or "port %d" % self.port)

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


def make_source(phone, send, save=None, flush=None):
    """A source from ("phyphox", URL) or ("listen", "[ADDR:]PORT"); LiveError for a bad one."""
    kind, arg = phone
    if kind == "phyphox":
        return PhyphoxSource(arg, send, save, flush)
    if kind == "listen":
        host, port = parse_listen(arg)
        return ListenSource(port, send, host, save, flush)
    if kind == "phone-page":
        from .live_phone_page import make
        return make(arg, send, save, flush)
    raise LiveError("no live source '%s' (phyphox URL, listen [ADDR:]PORT or phone-page [ADDR:]PORT)" % kind)


def session_source(phone, session, save=None):
    """A source feeding a Session's service: each batch's lines in one write. A source that shows
    the phone what the handset shows (the phone page) reads it from the session's frames."""
    source = make_source(phone, lambda line: session.send(line, keep_answer=False, flush=False),
                         save, session.flush_input)
    if hasattr(source, "show_handset"):
        from .live_phone_page import session_rows
        source.show_handset(session_rows(session))
    return source


class LiveThread:
    """A source on an event loop of its own thread."""

    def __init__(self, source):
        self.source = source
        self.loop = None
        self.thread = None
        self.started = threading.Event()
        self.error = None

    def start(self, timeout=15):
        if getattr(self.source, "runs_itself", False):
            # The phone page runs on a loop of its own thread already.
            self.source.start()
            return
        self.thread = threading.Thread(target=self._run, name="live", daemon=True)
        self.thread.start()
        if not self.started.wait(timeout):
            raise LiveError("the live feed did not start within %d s" % timeout)
        if self.error is not None:
            self.thread.join(5)
            raise self.error

    def _run(self):
        loop = asyncio.new_event_loop()
        self.loop = loop
        asyncio.set_event_loop(loop)
        try:
            loop.run_until_complete(self.source.start())
        except LiveError as e:
            self.error = e
        except Exception as e:  # a start that failed otherwise is the same for the user
            self.error = LiveError("the live feed could not start: %s" % (e or type(e).__name__))
        self.started.set()
        if self.error is None:
            loop.run_forever()
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()

    def status(self):
        return self.source.status()

    def stats(self):
        return self.source.stats()

    def stop(self, timeout=10):
        if getattr(self.source, "runs_itself", False):
            self.source.stop(timeout)
            return
        if self.loop is None or self.thread is None or not self.thread.is_alive():
            return
        future = asyncio.run_coroutine_threadsafe(self.source.stop(), self.loop)
        try:
            future.result(timeout)
        except Exception:
            pass
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(timeout)
