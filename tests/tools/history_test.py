"""The mirror's history (tools/vantrelix/history.py) from frames as the probe reads them: a chart per reading
of its last ten seconds, scaled to what it showed there, and the last five events with their
times.

usage: history_test.py [charts|span|events]...
"""

import os
import random
import sys

# The tools run from the source tree, which keeps no compiled copies.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from tool_harness import check, main  # noqa: E402
from vantrelix.session import ROWS, Frame  # noqa: E402
from vantrelix.history import LEVELS_ASCII, LEVELS_UNICODE, History  # noqa: E402

READINGS = ["AngleX", "AngleY", "TiltX", "TiltY", "TiltZ"]
WIDTH = 60


class Feeder:
    """Frames 50 ms apart, as the probe sends them."""

    def __init__(self, history):
        self.history = history
        self.seq = 0
        self.t = 100.0     # the probe's clock does not start at 0

    def frame(self, values, events=None, dialog=True):
        self.seq += 1
        frame = Frame()
        frame.seq, frame.ms = self.seq, int(round(self.t * 1000))
        frame.dialog = 0x10 if dialog else None
        events = events or {}
        if dialog:
            frame.rows = [(cid, label, events.get(label, "") if cid >= 1005 else str(values[label]))
                          for cid, label in ROWS]
        self.history.add(frame, self.t)
        self.t += 0.05
        return frame


def charts(lines):
    """label -> (chart, range) of the reading lines."""
    out = {}
    for line in lines[:len(READINGS)]:
        label, rest = line[:9].strip(), line[9:]
        chart, _, scale = rest.rpartition("  ")
        out[label] = (chart, scale)
    return out


def case_charts():
    history = History(unicode=True)
    feed = Feeder(history)
    # A spike 15 s ago, then ten seconds of AngleX rising from -90 to 90 and a still TiltZ.
    feed.frame(dict((n, 500) for n in READINGS))
    feed.t += 5
    for i in range(200):
        values = dict((n, 0) for n in READINGS)
        values["AngleX"] = -90 + round(180 * i / 199.0)
        values["TiltZ"] = -1000
        feed.frame(values)
    lines = history.lines(WIDTH)
    check(all(len(line) <= WIDTH for line in lines), "lines longer than %d:\n%s" % (WIDTH, "\n".join(lines)))
    got = charts(lines)
    check(list(got) == READINGS, "the charts are %s, not one per reading in the window's order" % list(got))

    chart, scale = got["AngleX"]
    levels = [LEVELS_UNICODE.index(c) for c in chart.strip()]
    check(scale == "-90..90", "AngleX's range over the last 10 s is %r, not -90..90 (the spike "
          "15 s ago is older than the chart)" % scale)
    check(levels == sorted(levels) and levels[0] == 0 and levels[-1] == len(LEVELS_UNICODE) - 1,
          "a rising AngleX is not drawn rising from the lowest to the highest level: %r" % chart)
    check(len(chart.strip()) >= WIDTH - 30, "the chart is only %d wide: %r" % (len(chart.strip()), chart))

    chart, scale = got["TiltZ"]
    check(scale == "-1000..-1000" and len(set(chart.strip())) == 1, "a still TiltZ is %r %r" % (chart, scale))

    # Frames without the dialog (the viewer closing) and a frame taken twice change nothing.
    frame = feed.frame(None, dialog=False)
    history.add(frame, feed.t)
    check(history.lines(WIDTH) == lines, "a frame without the dialog changed the history")

    # A terminal without UTF-8 gets the plain characters.
    plain = History(unicode=False)
    feed = Feeder(plain)
    for i in range(20):
        feed.frame(dict((n, i) for n in READINGS))
    chart = charts(plain.lines(WIDTH))["TiltX"][0].strip()
    check(chart and set(chart) <= set(LEVELS_ASCII), "the plain chart is %r" % chart)

    # Before any frame: every reading's line, empty, and no events.
    empty = History(unicode=True).lines(WIDTH)
    check(len(empty) == len(READINGS) + 1 and empty[-1].split() == ["events", "none", "yet"],
          "the empty history is %r" % empty)


def case_span():
    # Ten seconds of a hand's tremor: AngleX within 2 degrees, TiltX within 20 milli-g, then a
    # real turn. The tremor is a ripple about the middle; the turn still spans every level.
    history = History(unicode=True)
    feed = Feeder(history)
    for i in range(200):
        values = dict((n, 0) for n in READINGS)
        values["AngleX"] = (-2, 0, 1, 2, -1)[i % 5]
        values["TiltX"] = 500 + (-20, 5, 20, -10)[i % 4]
        feed.frame(values)
    got = charts(history.lines(WIDTH))
    for label, scale, most in (("AngleX", "-2..2", 2), ("TiltX", "480..520", 3)):
        chart, shown = got[label]
        levels = set(LEVELS_UNICODE.index(c) for c in chart.strip())
        check(shown == scale and max(levels) - min(levels) <= most and 2 <= min(levels),
              "%s's tremor (%s) fills levels %s of 0-7: %r" % (label, shown, sorted(levels), chart))
    for i in range(100):
        values = dict((n, 0) for n in READINGS)
        values["AngleX"] = round(90 * i / 99.0)
        feed.frame(values)
    levels = set(LEVELS_UNICODE.index(c) for c in charts(history.lines(WIDTH))["AngleX"][0].strip())
    check(min(levels) == 0 and max(levels) == len(LEVELS_UNICODE) - 1, "a turn spans levels %s" % sorted(levels))

    # A chart wider than the frames are dense: more columns than frames in ten seconds. Its left
    # edge shows what the window showed there in every drawing, not a blank now and then.
    wide = 400
    jitter = random.Random(16)
    history = History(unicode=True)
    feed = Feeder(history)
    blanks = []
    for i in range(400):
        feed.frame(dict((n, i % 7) for n in READINGS))
        feed.t += jitter.uniform(0, 0.03)      # the probe's frames are not quite regular
        if i >= 220:
            chart = charts(history.lines(wide))["TiltX"][0]
            if chart[0] == " ":
                blanks.append(i)
    check(not blanks, "the chart's left edge was blank after frames %s" % blanks)


def case_events():
    history = History(unicode=True)
    feed = Feeder(history)
    still = dict((n, 0) for n in READINGS)
    # (seconds, what the event rows show): six events, one name shown twice while lit (one event
    # in the window), one shown again after its row cleared (two).
    script = [(0.0, {}), (1.0, {"Orient.": "Landscape"}), (1.5, {"Orient.": "Landscape", "Gesture": "Clockwise"}),
              (2.6, {"Gesture": "Clockwise"}), (3.0, {"Gesture": "CounterClockwise"}), (4.0, {}),
              (5.0, {"Touch": "PaneLeft"}), (7.0, {}), (8.0, {"Touch": "PaneLeft"}), (9.0, {"Orient.": "Portrait"}),
              (10.0, {})]
    start = feed.t
    for i, (seconds, events) in enumerate(script):
        end = script[i + 1][0] if i + 1 < len(script) else seconds + 0.05
        while feed.t < start + end - 1e-9:
            feed.frame(still, events)
    rows = [line.split() for line in history.lines(80)[len(READINGS):]]
    expected = [["1.5", "s", "Gesture", "Clockwise"], ["3.0", "s", "Gesture", "CounterClockwise"],
                ["5.0", "s", "Touch", "PaneLeft"], ["8.0", "s", "Touch", "PaneLeft"],
                ["9.0", "s", "Orient.", "Portrait"]]
    check(rows[0][0] == "events", "the events' lines do not start with their title: %s" % rows)
    rows[0] = rows[0][1:]
    check(rows == expected, "the last five events are\n%s\nnot\n%s" % (rows, expected))


if __name__ == "__main__":
    main({"charts": case_charts, "span": case_span, "events": case_events})
