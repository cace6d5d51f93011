"""The mirror's memory of what the window showed: the last ten seconds of each reading as a
one-line chart, and the last five events with their times, since the rows themselves show only
the present (an event's name is gone 1.5 s after it came)."""

import collections
import locale

from vantrelix_session import EVENT_ROWS, ROWS

SPAN_S = 10.0
EVENTS_KEPT = 5
LEVELS_UNICODE = "▁▂▃▄▅▆▇█"
LEVELS_ASCII = "_.-~=+*#"
LABEL_WIDTH = 9
READING_IDS = [cid for cid, _label in ROWS if cid not in EVENT_ROWS]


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
        while self.samples and self.samples[0][0] < t - self.span:
            self.samples.popleft()

    def chart(self, cid, columns):
        """The reading's last span seconds in columns characters, oldest on the left, scaled to
        its own range; and that range."""
        if not self.samples or columns <= 0:
            return " " * max(columns, 0), None
        now = self.samples[-1][0]
        start = now - self.span
        buckets = [None] * columns
        seen = []
        for t, values in self.samples:
            value = values.get(cid)
            if value is None:
                continue
            seen.append(value)
            column = min(columns - 1, int((t - start) / self.span * columns))
            if column >= 0:
                buckets[column] = value      # the last sample of its stretch of time
        if not seen:
            return " " * columns, None
        # The range is of every sample, so a spike between two columns still shows in it.
        lo, hi = min(seen), max(seen)
        out, current = [], None
        for value in buckets:
            # A stretch with no sample of its own holds the one before it, as the window does.
            current = value if value is not None else current
            if current is None:
                out.append(" ")
            elif hi == lo:
                out.append(self.levels[len(self.levels) // 2 - 1])
            else:
                out.append(self.levels[int(round((current - lo) / float(hi - lo) * (len(self.levels) - 1)))])
        return "".join(out), (lo, hi)

    def lines(self, width):
        out = []
        range_width = 14
        columns = max(0, width - LABEL_WIDTH - range_width - 2)
        for cid in READING_IDS:
            chart, span = self.chart(cid, columns)
            scale = "%d..%d" % span if span else ""
            out.append(("%-*s%s  %s" % (LABEL_WIDTH, self.labels[cid], chart, scale))[:width])
        if not self.events:
            out.append(("%-*s%s" % (LABEL_WIDTH, "events", "none yet"))[:width])
        for i, (t, label, text) in enumerate(self.events):
            head = "events" if i == 0 else ""
            out.append(("%-*s%7.1f s  %-8s %s" % (LABEL_WIDTH, head, t, label, text))[:width])
        return out
