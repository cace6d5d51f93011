"""phyphox's remote access, polled: /config for the accelerometer's buffers, then /get for what
came after the last sample taken."""

import asyncio
import collections
import math
import threading
import time
import urllib.parse

from .sink import Feed, LiveError, Timeline, number, parse_json
from .phyphox_http import MAX_ANSWER, NoAnswer, PhoneHTTP

# phyphox is asked every POLL_PERIOD_S (start to start), with at least POLL_GAP_S between an
# answer and the next request: the newest sample is then about half a period old when the viewer
# reads it (the rows' age is half a period and some 11 ms: 34 ms keeps it under 30 ms), and each
# request wakes the poll's thread at least twice, which is most of what the feed costs.
POLL_PERIOD_S = 0.034
POLL_GAP_S = 0.02
PAUSED_GAP_S = 0.1              # while the phone's measurement is paused
RETRY_S = 1.0                   # a phone that does not answer is asked again at most this often
HISTORY_S = 1.0                 # of what an experiment had before the feed, only this is applied
EXPERIMENT = "Acceleration with g"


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




class PhyphoxSource:
    """Polls phyphox's remote access: /config for the accelerometer's buffers, then /get for what
    came after the last time taken, one request in flight."""

    kind = "phyphox"

    def __init__(self, url, send, save=None, flush=None, invert=False):
        self.url = check_phyphox_url(url)
        self.feed = Feed(send, save, flush, invert=invert)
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
        return "phyphox %s%s" % (self.url, " (axes inverted)" if self.feed.invert else "")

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

