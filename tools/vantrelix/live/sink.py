"""What every live source shares: the feed's time (Timeline), the samples sent to the service and
written to the save file (Feed), and the JSON and number checks of what a phone sends."""

import collections
import json
import math
import time

from .errors import LiveError  # noqa: F401

STANDARD_GRAVITY = 9.80665
# m/s^2 of the force the phone felt to milli-g of the gravity vector, as the service's trace
# reader turns a recording's value (the same double, so a saved session plays back the same).
TO_MILLI_G = -(1000 / STANDARD_GRAVITY)
# m/s^2: anything stronger is no reading of a phone's. Under the service's 1e6 milli-g (9806.65
# m/s^2), which refuses a line with such a sample whole, its other samples too.
MAX_VALUE = 9800
# Samples on one `sample` line at most: an answer's or a message's (a few to 40) go on one, the
# backlog of a phone back after an outage on several, each well within the service's line limit.
LINE_SAMPLES = 100
# Samples taken and not yet sent at most: a backlog goes out as it is read, not held whole.
PENDING_MAX = 10 * LINE_SAMPLES
# The rate is counted in slots of this many seconds, a second's worth kept: what it remembers
# stays a dozen numbers whatever the rate and however seldom the status is asked.
RATE_SLOT_S = 0.1
CSV_HEADER = ('"Time (s)","Acceleration x (m/s^2)","Acceleration y (m/s^2)",'
              '"Acceleration z (m/s^2)","Absolute acceleration (m/s^2)"\n')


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

    def __init__(self, send, save=None, flush=None, invert=False):
        self.send = send
        # The phone's three axes negated (--invert), as --gravity turns a recording: for an app
        # that reports the opposite sign. The samples are applied and saved so.
        self.invert = invert
        self.send_flush = flush
        self.save_path = save
        self.save = None
        self.timeline = None
        self.applied = 0
        self.arrivals = collections.deque()    # [slot's monotonic time, samples] of the last second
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
        if self.invert:
            x, y, z = -x, -y, -z
        self.pending.append((t, x, y, z))
        self.timeline.applied(t)
        if len(self.pending) >= PENDING_MAX:
            self.send_pending()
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
            self.arrived(now, len(chunk))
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

    def arrived(self, now, count):
        arrivals = self.arrivals
        slot = now - now % RATE_SLOT_S
        if arrivals and arrivals[-1][0] == slot:
            arrivals[-1][1] += count
        else:
            arrivals.append([slot, count])
            while now - arrivals[0][0] > 1.0 + RATE_SLOT_S:
                arrivals.popleft()

    def rate(self):
        """Samples a second, over the last second's slots."""
        now = time.monotonic()
        while self.arrivals and now - self.arrivals[0][0] > 1.0 + RATE_SLOT_S:
            self.arrivals.popleft()
        # The oldest slot counts for the part of it within the second.
        total = 0.0
        for slot, count in self.arrivals:
            start = now - 1.0
            if slot >= start:
                total += count
            else:
                total += count * max(0.0, (slot + RATE_SLOT_S - start) / RATE_SLOT_S)
        return int(round(total))

    def age_ms(self):
        return None if self.newest_at is None else (time.monotonic() - self.newest_at) * 1000

    def counts(self):
        """'samples, rate, age, dropped' in words."""
        words = ["%d samples/s" % self.rate()]
        age = self.age_ms()
        if age is not None:
            words.append("newest %s old" % ("%d ms" % age if age < 10000 else "%d s" % (age / 1000)))
        return ", ".join(words + self.losses())

    def losses(self):
        """What was dropped and not applied, in words: said whether or not any sample was."""
        words = []
        dropped = sum(self.dropped.values())
        if dropped:
            words.append("dropped %d (%s)" % (dropped, ", ".join(
                "%d %s" % (n, why) for why, n in sorted(self.dropped.items()))))
        if self.send_failures:
            words.append("%d not applied: %s" % (self.send_failures, self.send_error))
        return words

    def stats(self):
        return {"samples": self.applied, "rate": self.rate(), "age_ms": self.age_ms(),
                "dropped": dict(self.dropped), "send_failures": self.send_failures}

