"""phyphox's remote access, polled: /config for the accelerometer's buffers, then /get for what
came after the last sample taken."""

import collections
import math
import threading
import time
import urllib.parse

from .net import app_address
from .sink import Feed, LiveError, Timeline, number, parse_json
from . import phyphox_http
from .phyphox_http import NoAnswer, StdHTTP

# phyphox is asked every POLL_PERIOD_S (start to start), with at least POLL_GAP_S between an
# answer and the next request: the newest sample is then about half a period old when the viewer
# reads it (the rows' age is half a period and some 11 ms: 34 ms keeps it under 30 ms), and each
# request wakes the poll's thread at least twice, which is most of what the feed costs.
POLL_PERIOD_S = 0.034
POLL_GAP_S = 0.02
PAUSED_GAP_S = 0.1              # while the phone's measurement is paused
RETRY_S = 1.0                   # a phone that does not answer is asked again at most this often
HISTORY_S = 1.0                 # of what an experiment had before the feed, only this is applied
# Of an answer's samples, those older than this before its newest are history, not motion to
# replay: a phone back after a long outage, say. An outage longer than this is taken up again
# from the phone's newest second, as a first request is.
BACKLOG_S = 10.0
# A phone's time this far ahead of its newest sample taken (beyond the time passed on this PC)
# is no time of this measurement's: the sample is dropped and said, and the feed goes on.
AHEAD_S = 30.0
# Measuring, and no sample for this long: the newest time is asked again (the phone's clock may
# have gone back without the app's saying so).
STALL_S = 3.0
EXPERIMENT = "Acceleration with g"


def check_phyphox_url(url):
    """The base URL of phyphox's remote access, as the app shows it (http://HOST:PORT)."""
    parts, _port = app_address(url, "http", "--phyphox", "the URL the app shows under 'Allow remote "
                               "access', like http://192.168.1.23:8080")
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
    """Polls phyphox's remote access on a thread of its own: /config for the accelerometer's
    buffers, then /get for the recent past and, answer by answer, what came after the last
    sample taken, one request in flight.

    Its state is one name, set where it changes (as the app's own remote page keeps its own):
    connecting (reading /config), refused (the experiment open has no gravity), finding (asking
    the phone's newest time: an experiment may have run for hours, and only its last second is
    asked for), starting (the measurement was not running: the feed asked it to), waiting
    (measuring, no sample yet), live, paused (on the phone), retrying (no answer), stopped."""

    kind = "phyphox"
    STATES = ("connecting", "refused", "finding", "starting", "waiting", "live", "paused",
              "retrying", "stopped")

    def __init__(self, url, send, save=None, flush=None, http=StdHTTP, invert=False):
        self.url = check_phyphox_url(url)
        self.feed = Feed(send, save, flush, invert=invert)
        self.feed.timeline = Timeline()
        self.make_http = http
        self.http = None            # the client once started
        self.thread = None          # the poll's
        # Held while the feed runs, let go by stop: the poll's wait ends at once. A bare lock's
        # timed acquire is one wait in the kernel; an Event's wait builds a lock and a condition
        # around it each time, 30 times a second.
        self.wake = threading.Lock()
        self.wake.acquire()
        self.state = "connecting"
        self.before_failing = None  # the state a retry goes back to once the phone answers
        self.names = None           # x, y, z, t buffers
        self.queries = None         # what query() made of the names
        self.session = None         # the app's experiment session
        self.threshold = None       # the phone's time asked after; None: the newest is asked first
        self.newest = None          # the phone's newest time taken (or found), and when (monotonic)
        self.newest_seen = None
        self.ahead = None           # the last time dropped as far ahead, not counted again
        self.failing_mono = None
        self.full_next = False      # the next /get asks for the buffers whole (a new experiment)
        self.started_session = None  # the session the feed has started the measurement of
        self.start_asked = False    # take() found the measurement stopped: run() asks it to start
        self.history = None         # what the first answer of an experiment held before its last second
        self.problem = None         # why the phone is not answering, while it is not
        self.failing_since = None
        self.recoveries = 0
        self.lost = collections.Counter()   # answers lost, cut, slow, too large
        self.refusal = None         # the experiment is not one the feed can take
        self.answers = 0
        self.failures = 0           # requests in a row that got no answer
        self.quiet_since = None     # measuring, and no sample since (monotonic)
        self.stopping = False

    def set_state(self, state):
        self.state = state

    def describe(self):
        """The start line."""
        return "polling phyphox at %s (the app's 'Allow remote access')" % self.url

    def head(self):
        return "phyphox %s%s" % (self.url, " (axes inverted)" if self.feed.invert else "")

    def start(self):
        """Reads the experiment's /config (LiveError when it has no gravity; a phone not
        answering is no error: it is asked again every second), then polls on its own thread."""
        self.feed.open_save()
        self.http = self.make_http(self.url)
        try:
            self.read_config(first=True)
        except LiveError:
            self.http.close()
            self.feed.end()
            self.set_state("stopped")
            raise
        self.thread = threading.Thread(target=self.run, name="phyphox", daemon=True)
        self.thread.start()

    def stop(self, timeout=10):
        self.stopping = True
        try:
            self.wake.release()
        except RuntimeError:        # stopped already
            pass
        if self.http is not None:
            self.http.abort()       # a request waiting for its answer ends at once
        if self.thread is not None:
            self.thread.join(timeout)
        if self.http is not None:
            self.http.close()
        self.feed.end()
        self.set_state("stopped")

    # -- requests ---------------------------------------------------------------------------

    def fetch(self, path):
        """The JSON the phone answers at path, or None with the reason counted (the phone gone,
        an answer lost, cut, slow or too large)."""
        try:
            body = self.http.get(path)
        except NoAnswer as e:
            if self.stopping:
                return None
            if e.lost is not None:
                self.lost[e.lost] += 1
            self.failed(e.why)
            if e.lost == "too large":
                # Not what was asked: start again from the phone's newest second.
                self.threshold = None
            return None
        try:
            if len(body) > phyphox_http.MAX_ANSWER:
                raise ValueError("too large")
            # The answer's text is let go as soon as it is read: one copy of it at a time.
            answer = parse_json(body)
        except ValueError:
            answer = None
        del body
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
            self.failing_mono = time.monotonic()
        if self.failures > 1 and self.state != "retrying":
            self.before_failing = self.state
            self.set_state("retrying")

    def answered(self):
        if self.failing_since is not None:
            self.recoveries += 1
            if time.monotonic() - self.failing_mono > BACKLOG_S:
                # What the phone measured meanwhile is history: taken up from its newest second.
                self.threshold = None
        self.failing_since = None
        self.problem = None
        self.failures = 0
        if self.state == "retrying":
            self.set_state(self.before_failing or "connecting")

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
            self.set_state("refused")
            return False
        self.refusal = None
        self.names = names
        self.set_state("finding" if self.threshold is None and not self.full_next else "waiting")
        return True

    def run(self):
        """The poll, on a thread of its own: blocking calls on one socket cost the process about
        a quarter of what the same request costs through an event loop (bench/README.md)."""
        next_try = 0.0
        while not self.stopping:
            now = time.monotonic()
            if self.failures > 1 or self.state == "refused":
                # Asked again at most every RETRY_S: a phone gone, or the wrong experiment open.
                if now < next_try:
                    self.pause(next_try - now)
                    continue
            started = time.monotonic()
            next_try = started + RETRY_S
            if self.names is None or self.state == "refused":
                self.read_config()
                continue
            answer = self.fetch(self.query())
            if answer is not None and not self.stopping:
                try:
                    self.take(answer)
                except (LookupError, TypeError, ValueError, AttributeError, OverflowError):
                    self.lost["not phyphox's"] += 1
                    self.failed("an answer was not phyphox's")
                del answer
                self.feed.flush()
                if self.start_asked and not self.stopping:
                    self.start_asked = False
                    self.fetch("/control?cmd=start")
                    self.set_state("starting")
            if self.failures <= 1:
                # One answer lost is asked for again at once; a phone gone, every RETRY_S.
                if self.state == "paused":
                    self.pause(PAUSED_GAP_S)
                elif self.state == "finding":
                    continue
                else:
                    self.pause(max(POLL_GAP_S, started + POLL_PERIOD_S - time.monotonic()))

    def pause(self, seconds):
        """The poll's wait: seconds, or until stop."""
        if self.wake.acquire(timeout=seconds):
            self.wake.release()

    def query(self):
        """The next /get as the request's bytes: the newest time alone (an empty value: the app
        answers a buffer's last value), the buffers whole (a new experiment), or what came after
        the threshold. What the buffers' names make of it is worked out once an experiment, as it
        is asked about 30 times a second."""
        if self.queries is None or self.queries[0] != self.names:
            x, y, z, t = self.names
            quote = urllib.parse.quote
            newest = ("/get?%s=" % quote(t)).encode("ascii")
            full = ("/get?" + "&".join("%s=full" % quote(n) for n in (t, x, y, z))).encode("ascii")
            after = ("/get?%s=%%s" % quote(t).replace("%", "%%") +
                     "".join("&%s=%%s" % quote(n).replace("%", "%%") for n in (x, y, z)))
            self.queries = (self.names, newest, full, after, "%7C" + quote(t, safe=""))
        names, newest, full, after, bar_t = self.queries
        if self.threshold is None:
            if self.full_next:
                return full
            self.set_state("finding")
            return newest
        value = repr(self.threshold)
        ref = urllib.parse.quote(value, safe="") + bar_t
        return (after % (value, ref, ref, ref)).encode("ascii")

    # -- answers ----------------------------------------------------------------------------

    def take(self, answer):
        """Reads one answer of /get: its status (another experiment, the measurement stopped or
        paused) and its samples, applied. It asks nothing: what comes of it is run()'s."""
        self.answers += 1
        status = answer.get("status") or {}
        session = status.get("session")
        if self.session is not None and session != self.session:
            # Another experiment (or the same one opened again): its buffers may be others, its
            # time starts at 0. What this answer holds is read again from the new experiment.
            self.session = session
            self.threshold = None
            self.newest = None
            self.full_next = True
            self.names = None
            self.feed.timeline.new_run()
            self.set_state("connecting")
            return
        self.session = session
        measuring = bool(status.get("measuring"))
        if not measuring and self.started_session != session:
            self.started_session = session
            self.start_asked = True
        elif self.started_session is None or measuring:
            self.started_session = session
        buffers = answer["buffer"]
        x, y, z, t = self.names
        if self.threshold is None and not self.full_next:
            self.take_newest(buffers[t], measuring)
            return
        columns = [buffers[name] for name in (t, x, y, z)]
        values = [c.get("buffer") or [] for c in columns]
        full = any(c.get("updateMode") == "full" for c in columns)
        self.full_next = False
        # Buffers are filled one after the other, so one answer can have more times than
        # values: the shortest decides, and the threshold comes from it, so the rest comes next.
        n = min(len(v) for v in values)
        times = values[0]
        start = 0
        if full and self.threshold is not None:
            if self.threshold in times[:n]:
                start = times.index(self.threshold) + 1
            else:
                # Cleared on the phone: its time starts again, the feed's carries on.
                self.feed.timeline.new_run()
                self.threshold = None
                self.newest = None
        if n > start:
            start = self.skip_history(times, start, n)
        taken = self.apply(times, values, start, n)
        self.settle(measuring, taken)

    def take_newest(self, column, measuring):
        """The answer to the newest time alone: the feed asks from a second before it."""
        newest = (column.get("buffer") or [None])[-1] if isinstance(column, dict) else None
        if number(newest) and math.isfinite(newest):
            self.threshold = newest - HISTORY_S
            self.note_newest(newest)
        elif newest is None:
            # Nothing measured yet: the buffers are asked for whole, which are about empty.
            self.full_next = True
        else:
            self.feed.dropped["not a number"] += 1
            self.full_next = True
        self.settle(measuring, 0)

    def skip_history(self, times, start, n):
        """The first index of the answer to apply: what came BACKLOG_S before its newest is
        history, counted, not replayed."""
        newest = times[n - 1]
        if not number(newest) or not math.isfinite(newest):
            return start
        first = start
        while first < n and not (number(times[first]) and times[first] >= newest - BACKLOG_S):
            first += 1
        if first > start:
            self.feed.dropped["history"] += first - start
        return first

    def apply(self, times, values, start, n):
        """The answer's samples from start to n, in order: a time going back, far ahead, or no
        number is dropped and counted (the status says it); the sample at the threshold, which
        the app can send again, is no loss."""
        last = self.threshold
        feed = self.feed
        dropped = feed.dropped
        at, apply, isfinite = feed.timeline.at, feed.apply, math.isfinite
        # A time is far ahead when it is AHEAD_S past the newest taken, beyond the time that
        # has passed here since: a glitch of the phone's, which would leave the feed asking for
        # times after it for ever.
        reference = self.newest
        slack = AHEAD_S + (time.monotonic() - self.newest_seen if self.newest_seen is not None else 0.0)
        taken = 0
        for phone_t, vx, vy, vz in zip(times[start:n], values[1][start:n], values[2][start:n],
                                       values[3][start:n]):
            if not (type(phone_t) is float or number(phone_t)):
                dropped["null" if phone_t is None else "not a number"] += 1
                continue
            if not isfinite(phone_t):
                dropped["not a number"] += 1
                continue
            if last is not None and phone_t <= last:
                if phone_t < last:
                    dropped["time went back"] += 1
                continue
            if reference is not None and phone_t > reference + slack:
                if phone_t != self.ahead:
                    self.ahead = phone_t
                    dropped["time far ahead"] += 1
                continue
            last = reference = phone_t
            if vx is None or vy is None or vz is None:
                dropped["null"] += 1
                continue
            if apply(at(phone_t), vx, vy, vz):
                taken += 1
        if last is not None and last != self.threshold:
            self.threshold = last
            self.note_newest(last)
        return taken

    def note_newest(self, phone_t):
        self.newest = phone_t
        self.newest_seen = time.monotonic()

    def settle(self, measuring, taken):
        """The state an answer leaves: paused, waiting, live; a measurement quiet for STALL_S
        has its newest time asked again."""
        now = time.monotonic()
        if taken or not measuring:
            self.quiet_since = None
        elif self.state == "live":
            if self.quiet_since is None:
                self.quiet_since = now
            elif now - self.quiet_since > STALL_S:
                self.quiet_since = None
                self.threshold = None
                self.set_state("finding")
                return
        if self.start_asked:
            return                  # run() asks for the start, and says so
        if not measuring:
            if self.state != "starting":
                self.set_state("paused")
        elif self.threshold is None and not self.full_next:
            self.set_state("finding")
        elif taken or self.feed.applied:
            self.set_state("live")
        else:
            self.set_state("waiting")

    # -- what is said -----------------------------------------------------------------------

    def condition(self):
        """One word for what the feed is doing: a tool says so when it changes."""
        return self.state

    def status(self):
        head = self.head()
        state = self.state
        if state == "stopped":
            return head + ": stopped"
        if state == "refused":
            return "%s: %s (asking again every second)" % (head, self.refusal)
        if state == "retrying":
            return "%s: no answer since %s: %s; retrying every second%s" % (
                head, time.strftime("%H:%M:%S", time.localtime(self.failing_since or time.time())),
                self.problem, ", readings hold" if self.feed.applied else "")
        if state == "connecting":
            words = ["connecting..."]
        elif state == "finding":
            words = ["connected, asking the phone's newest time (of an experiment that has run a "
                     "while, only its last second is taken)"]
        elif state == "starting":
            words = ["connected, starting the measurement on the phone"]
        elif state == "paused":
            words = ["paused on the phone (press play there): the readings hold"]
        elif state == "waiting" or not self.feed.applied:
            words = ["connected, no sample yet"]
        else:
            words = []
        words.append(self.feed.counts() if self.feed.applied else None)
        words = [w for w in words if w] + ([] if self.feed.applied else self.feed.losses())
        lost = sum(self.lost.values())
        if lost:
            words.append("answers lost %d (%s)" % (lost, ", ".join(
                "%d %s" % (n, why) for why, n in sorted(self.lost.items()))))
        if self.recoveries:
            words.append("back after %d outage%s" % (self.recoveries, "s" if self.recoveries > 1 else ""))
        return "%s: %s" % (head, ", ".join(words))

    def stats(self):
        s = self.feed.stats()
        s.update(source=self.kind, url=self.url, state=self.state,
                 measuring={"paused": False, "waiting": True, "live": True}.get(self.state),
                 failing=self.failing_since is not None, problem=self.problem,
                 refusal=self.refusal, lost=dict(self.lost), recoveries=self.recoveries,
                 answers=self.answers, status=self.status())
        return s


# The registry's calls (live/__init__.py).
TAKES_INVERT = True      # --invert: the three axes negated
check = check_phyphox_url


def make(where, send, save=None, flush=None, **options):
    return PhyphoxSource(where, send, save, flush, **options)
