"""The mirror's memory of what the window showed: the last ten seconds of each reading as a
one-line chart, and the last five events with their times, since the rows themselves show only
the present (an event's name is gone 1.5 s after it came)."""

import collections
import locale

from .session import EVENT_ROWS, ROWS

SPAN_S = 10.0
EVENTS_KEPT = 5
LEVELS_UNICODE = "▁▂▃▄▅▆▇█"
LEVELS_ASCII = "_.-~=+*#"
LABEL_WIDTH = 9
READING_IDS = [cid for cid, _label in ROWS if cid not in EVENT_ROWS]
# The least range a chart spans: a hand's tremor or a recording's noise of a few degrees or a few
# tens of milli-g stays a ripple in the middle instead of filling the chart top to bottom.
ANGLE_IDS = (1000, 1001)
MIN_SPAN = dict((cid, 20 if cid in ANGLE_IDS else 100) for cid in READING_IDS)


def terminal_has_unicode():
    return "UTF" in (locale.getpreferredencoding(False) or "").upper()


class History:
    """Fed each frame the probe reads, with its time in seconds; lines(width) draws it."""

    def __init__(self, span_s=SPAN_S, unicode=None):
        self.span = span_s
        self.levels = LEVELS_UNICODE if (terminal_has_unicode() if unicode is None else unicode) else LEVELS_ASCII
        self.samples = collections.deque()          # (t, {id: value or None})
        self.events = collections.deque(maxlen=EVENTS_KEPT)   # (t, label, text)
        self.labels = dict(ROWS)
        self.shown = {}                             # event row id -> the text it showed last
        self.t0 = None
        self.last = None                            # (seq, ms) of the last frame taken

    def add(self, frame, t_seconds):
        if frame.dialog is None or not frame.rows:
            return
        # The mirror draws more often than frames come; a frame is taken once.
        if self.last == (frame.seq, frame.ms):
            return
        self.last = (frame.seq, frame.ms)
        if self.t0 is None:
            self.t0 = t_seconds
        t = t_seconds - self.t0
        values = {}
        for cid, label, text in frame.rows:
            self.labels[cid] = label
            if cid in EVENT_ROWS:
                # A row that lights up with a name is an event; the same name again while it is
                # still lit does not show in the window, so it cannot show here.
                if text and text != self.shown.get(cid, ""):
                    self.events.append((t, label, text))
                self.shown[cid] = text
            else:
                try:
                    values[cid] = int(text)
                except ValueError:
                    values[cid] = None
        self.samples.append((t, values))
        # The newest sample from before the span stays: it is what the window showed at the
        # chart's left edge until the next one came.
        while len(self.samples) > 1 and self.samples[1][0] <= t - self.span:
            self.samples.popleft()

    def chart(self, cid, columns):
        """The reading's last span seconds in columns characters, oldest on the left, scaled to
        its own range but at least MIN_SPAN; and that range."""
        if not self.samples or columns <= 0:
            return " " * max(columns, 0), None
        now = self.samples[-1][0]
        start = now - self.span
        buckets = [None] * columns
        seen = []
        before = None
        for t, values in self.samples:
            value = values.get(cid)
            if value is None:
                continue
            if t < start:
                before = value
                continue
            seen.append(value)
            column = min(columns - 1, int((t - start) / self.span * columns))
            buckets[column] = value      # the last sample of its stretch of time
        if buckets[0] is None and before is not None:
            # The left edge shows what stood there, even when no sample fell in its stretch.
            buckets[0] = before
            seen.append(before)
        if not seen:
            return " " * columns, None
        # The range is of every sample, so a spike between two columns still shows in it.
        lo, hi = min(seen), max(seen)
        span = max(hi - lo, MIN_SPAN.get(cid, 0), 1)
        bottom = (lo + hi) / 2.0 - span / 2.0
        top = len(self.levels) - 1
        out, current = [], None
        for value in buckets:
            # A stretch with no sample of its own holds the one before it, as the window does.
            current = value if value is not None else current
            if current is None:
                out.append(" ")
            else:
                out.append(self.levels[max(0, min(top, int(round((current - bottom) / float(span) * top))))])
        return "".join(out), (lo, hi)

    def lines(self, width, rows=None):
        """The charts, then the events, in at most rows lines (all of them without rows); what
        does not fit is said: the events shown are the newest, and say of how many, and a last
        line counts the lines left out when not even the charts fit."""
        out = []
        range_width = 14
        columns = max(0, width - LABEL_WIDTH - range_width - 2)
        for cid in READING_IDS:
            chart, span = self.chart(cid, columns)
            scale = "%d..%d" % span if span else ""
            out.append(("%-*s%s  %s" % (LABEL_WIDTH, self.labels[cid], chart, scale))[:width])
        events = list(self.events)
        if rows is not None and len(out) < rows < len(out) + len(events):
            events = events[len(events) - (rows - len(out)):]
        if not events:
            out.append(("%-*s%s" % (LABEL_WIDTH, "events", "none yet"))[:width])
        for i, (t, label, text) in enumerate(events):
            head = "events" if i == 0 else ""
            line = "%-*s%7.1f s  %-8s %s" % (LABEL_WIDTH, head, t, label, text)
            if i == 0 and len(events) < len(self.events):
                line += "  (the last %d of %d)" % (len(events), len(self.events))
            out.append(line[:width])
        if rows is not None and len(out) > rows:
            if rows <= 0:
                return []
            left = len(out) - (rows - 1)
            out = out[:rows - 1] + [("(%d more lines: a taller terminal shows them)" % left)[:width]]
        return out
