#!/usr/bin/env python3
"""The work of ./vantrelix plot: a PNG of a log written by ./vantrelix watch --csv, the angles
and the tilts over time in two panels and the three event rows as named marks on a strip below.

usage: plot.py LOG.csv OUT.png
"""

import csv
import itertools
import math
import os
import re
import sys
import zlib

# The tools run from the source tree, which keeps no compiled copies.
sys.dont_write_bytecode = True
from .session import EVENT_ROWS, ROWS  # noqa: E402

HEADER = ["time"] + [label for _cid, label in ROWS]
ANGLES = ["AngleX", "AngleY"]
TILTS = ["TiltX", "TiltY", "TiltZ"]
EVENTS = [label for cid, label in ROWS if cid in EVENT_ROWS]
READINGS = ANGLES + TILTS

WIDTH_PX, HEIGHT_PX, DPI = 1200, 800, 100
LABEL_FONT_PT = 8
# Most names a legend of the strip holds and still fits beside it.
LEGEND_MAX = 18

# matplotlib's first five colours, one a reading; the event names have their own, none of these,
# so a mark is never taken for a line.
READING_COLOURS = {"AngleX": "#1f77b4", "AngleY": "#ff7f0e", "TiltX": "#2ca02c", "TiltY": "#d62728",
                   "TiltZ": "#9467bd"}
# Every name the viewer's event rows show, each its colour in every plot.
EVENT_COLOURS = {
    "Landscape": "#8c564b", "Rev.Landscape": "#e377c2", "Portrait": "#bcbd22", "UpsideDown": "#17becf",
    "FaceDown": "#393b79", "FaceUp": "#7f7f7f", "Unknown": "#000000",
    "Clockwise": "#637939", "CounterClockwise": "#7b4173",
    "PaneLeft": "#e7ba52", "PaneRight": "#6b6ecf", "Wheel": "#843c39", "WheelCenter": "#9c9ede",
}
OTHER_COLOURS = ["#8c6d31", "#a55194", "#5254a3", "#8ca252", "#d6616b", "#cedb9c", "#de9ed6"]


class LogError(Exception):
    pass


class Log:
    def __init__(self, path):
        self.path = path
        self.times = []
        self.readings = dict((name, []) for name in READINGS)
        self.events = dict((name, []) for name in EVENTS)


def read_log(path):
    """The log's samples; a LogError naming the file and line for anything that is not a watch
    log's."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise LogError("%s: cannot read it: %s" % (path, e.strerror))
    if not data.strip():
        raise LogError("%s: the file is empty, not a watch log (./vantrelix watch --csv writes one)" % path)
    raw_lines = data.split(b"\n")
    if raw_lines[-1] == b"":
        raw_lines.pop()
    lines = []
    for number, raw in enumerate(raw_lines, 1):
        try:
            line = raw.decode("utf-8").rstrip("\r")
        except UnicodeDecodeError as e:
            raise LogError("%s:%d: not text (byte 0x%02x at column %d), not a watch log" % (
                path, number, raw[e.start], e.start + 1))
        control = [c for c in line if ord(c) < 0x20 or ord(c) == 0x7F]
        if control:
            # No row of the window can show one.
            raise LogError("%s:%d: not a watch log: a control character (0x%02x) at column %d" % (
                path, number, ord(control[0]), line.index(control[0]) + 1))
        lines.append(line)
    log = Log(path)
    reader = csv.reader(lines, strict=True)
    previous = None
    try:
        for fields in reader:
            number = reader.line_num
            if number == 1:
                if fields != HEADER:
                    raise LogError("%s:1: not a watch log: its header is %r; a watch log's is %r%s" % (
                        path, short(",".join(fields)), ",".join(HEADER), recording_hint(path, lines[0])))
                continue
            if not fields:
                continue
            if len(fields) != len(HEADER):
                raise LogError("%s:%d: %d fields; a watch log's lines have %d (%s)" % (
                    path, number, len(fields), len(HEADER), ",".join(HEADER)))
            t = number_in(fields[0], path, number, "time")
            if previous is not None and t < previous:
                raise LogError("%s:%d: the time goes back, from %s to %s" % (path, number, previous, fields[0]))
            previous = t
            log.times.append(t)
            for name, text in zip(HEADER[1:], fields[1:]):
                if name in log.readings:
                    log.readings[name].append(whole_in(text, path, number, name))
                else:
                    log.events[name].append(text)
    except csv.Error as e:
        raise LogError("%s:%d: not a watch log: %s" % (path, reader.line_num, e))
    if not log.times:
        raise LogError("%s: a header and no samples: nothing to plot" % path)
    return log


def short(text, limit=80):
    return text if len(text) <= limit else text[:limit] + "... (%d characters)" % len(text)


def number_in(text, path, number, name):
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not math.isfinite(value):
        raise LogError("%s:%d: the %s is %r, not a number" % (path, number, name, short(text)))
    return value


def whole_in(text, path, number, name):
    # A reading the window showed empty is a gap in its line.
    if text == "":
        return float("nan")
    try:
        return int(text)
    except ValueError:
        raise LogError("%s:%d: %s is %r, not a whole number as the viewer shows it" % (
            path, number, name, short(text)))


def runs(times, texts):
    """(start, end, text) for each stretch of the row showing one event's name: it ends when the
    next sample shows something else, or at the log's last sample."""
    out = []
    index = 0
    for text, group in itertools.groupby(texts):
        length = sum(1 for _ in group)
        if text != "":
            after = index + length
            out.append((times[index], times[after] if after < len(times) else times[-1], text))
        index += length
    return out


def colour_of(name):
    """An event name's colour, the same in every plot; a name the handset never shows gets one of
    its own by its text."""
    if name in EVENT_COLOURS:
        return EVENT_COLOURS[name]
    return OTHER_COLOURS[zlib.crc32(name.encode("utf-8")) % len(OTHER_COLOURS)]


def recording_hint(path, header):
    """What to say when the first line looks like a phone's recording rather than a watch log."""
    names = [n.strip().strip('"').lower() for n in re.split(r"[,;\t]", header)]
    looks = (any(n.startswith(("time", "t ", "t_", "t(", "seconds")) or n in ("t", "t_ms") for n in names)
             and sum(1 for n in names if re.match(r"(acceleration )?[xyz]([^a-z]|$)", n)) >= 3)
    numbers = re.fullmatch(r"\s*[-+0-9.eE]+([\s,;]+[-+0-9.eE]+){3,}\s*", header) is not None
    if not (looks or numbers):
        return ""
    return ("; it looks like a recording: play it first with ./vantrelix watch --trace %s --csv LOG, "
            "then plot LOG" % path)


def draw(log, out):
    """Writes the picture; written beside and renamed when whole, so a failed plot leaves no half
    picture."""
    fig = figure(log)
    partial = out + ".partial.png"
    try:
        fig.savefig(partial, dpi=DPI, format="png")
        os.replace(partial, out)
    except OSError as e:
        if os.path.exists(partial):
            os.remove(partial)
        raise LogError("cannot write %s: %s" % (out, e.strerror))


def figure(log):
    try:
        import matplotlib
    except ImportError:
        raise LogError("this python (%s) has no matplotlib: ./vantrelix setup installs python3-matplotlib"
                       % sys.executable)
    matplotlib.use("Agg")
    # The rows' texts and the file's name are shown as they are: a "$" starts no formula.
    matplotlib.rcParams["text.parse_math"] = False
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.patches import Patch

    fig = Figure(figsize=(WIDTH_PX / DPI, HEIGHT_PX / DPI), dpi=DPI, layout="constrained")
    # The canvas that measures the texts is the one that draws them.
    FigureCanvasAgg(fig)
    angles, tilts, strip = fig.subplots(3, 1, sharex=True, gridspec_kw={"height_ratios": [3, 3, 1.5]})
    t = log.times
    span = max(t[-1] - t[0], 1e-3)
    title = fig.suptitle("%s: %d samples over %.1f s" % (os.path.basename(log.path), len(t), t[-1] - t[0]))

    for axes, names, label in ((angles, ANGLES, "angle (degrees)"),
                               (tilts, TILTS, "tilt (raw; 1000 = 1 g)")):
        for name in names:
            axes.plot(t, log.readings[name], label=name, drawstyle="steps-post", linewidth=1.2,
                      color=READING_COLOURS[name])
        axes.set_ylabel(label)
        axes.grid(True, alpha=0.3)
        axes.legend(loc="upper left", bbox_to_anchor=(1.005, 1.0), fontsize=9)
    angles.set_ylim(-100, 100)
    angles.set_yticks([-90, -45, 0, 45, 90])

    lanes = []
    shown = set()
    for lane, name in enumerate(EVENTS):
        y = len(EVENTS) - 1 - lane
        by_text = {}
        marks = runs(t, log.events[name])
        for start, end, text in marks:
            by_text.setdefault(text, []).append((start, max(end - start, span / 2000)))
        for text in sorted(by_text):
            shown.add(text)
            strip.broken_barh(by_text[text], (y - 0.3, 0.6), facecolors=colour_of(text), alpha=0.45)
            strip.vlines([s for s, _w in by_text[text]], y - 0.3, y + 0.3, colors=[colour_of(text)],
                         linewidth=1.5)
        lanes.append((y, marks))
    strip.set_yticks(range(len(EVENTS)))
    strip.set_yticklabels(list(reversed(EVENTS)))
    strip.set_ylim(-0.65, len(EVENTS) - 0.4)
    strip.set_xlabel("time (s)")
    strip.grid(True, axis="x", alpha=0.3)
    # The handset's names in a fixed order, then any others by their text.
    known = [n for n in EVENT_COLOURS if n in shown]
    others = sorted(shown - set(known))
    legend_names = known + others
    if len(legend_names) > LEGEND_MAX:
        legend_names = legend_names[:LEGEND_MAX - 1]
    # A name no row of the handset shows may be long: the legend keeps it short enough to fit.
    handles = [Patch(color=colour_of(n), alpha=0.45, label=n if len(n) <= 24 else n[:21] + "...")
               for n in legend_names]
    if len(legend_names) < len(shown):
        handles.append(Patch(color="white", label="and %d more" % (len(shown) - len(legend_names))))
    if handles:
        strip.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.005, 1.0), fontsize=8,
                     ncol=1 + (len(handles) - 1) // 6)
    if span > 1e-3:
        strip.set_xlim(t[0], t[-1])
    else:
        strip.set_xlim(t[0] - 0.5, t[0] + 0.5)

    # The layout first, so the texts are measured where they will be drawn; the names placed
    # after it take no part in it.
    fig.get_layout_engine().execute(fig)
    renderer = fig.canvas.get_renderer()
    fit_width(title, fig.bbox.width - 8, renderer)
    for y, marks in lanes:
        name_marks(strip, y, marks, renderer)
    return fig


def fit_width(text, width, renderer):
    """Cuts a text with an ellipsis until it is no wider than width pixels."""
    whole = text.get_text()
    keep = len(whole)
    while keep > 1 and text.get_window_extent(renderer).width > width:
        keep -= max(1, keep // 20)
        text.set_text(whole[:keep] + "...")


def name_marks(strip, y, marks, renderer):
    """Each mark is named in its bar, or just below it when a name before is in the way, moved in
    from the right edge when it would cross it, or not named at all (the legend still has its
    colour) when both places are taken. Widths are the drawn texts' own, measured once a name."""
    to_data = strip.transData.inverted()
    left, right = strip.get_xlim()
    pad = (right - left) / 400
    widths = {}
    free_from = [None, None]
    for start, _end, text in marks:
        if text not in widths:
            probe = strip.text(0, 0, text, fontsize=LABEL_FONT_PT)
            box = probe.get_window_extent(renderer)
            widths[text] = to_data.transform((box.x1, 0))[0] - to_data.transform((box.x0, 0))[0]
            probe.remove()
        width = widths[text]
        x = min(start + pad, right - pad - width)
        for slot, offset in enumerate((0.0, -0.43)):
            if x >= left and (free_from[slot] is None or x >= free_from[slot]):
                label = strip.text(x, y + offset, text, fontsize=LABEL_FONT_PT, va="center", ha="left",
                                   clip_on=True)
                label.set_in_layout(False)
                free_from[slot] = x + width + 2 * pad
                break


def run(args):
    """./vantrelix plot, its command line parsed and checked (vantrelix/commands/plot.py): args has
    log and out."""
    path, out = args.log, args.out
    try:
        log = read_log(path)
        draw(log, out)
    except LogError as e:
        print("vantrelix: plot: %s" % e, file=sys.stderr)
        return 1
    print("vantrelix: wrote %s (%d samples, %.1f s)" % (out, len(log.times), log.times[-1] - log.times[0]))
    return 0


if __name__ == "__main__":
    # python3 -m vantrelix.plot LOG.csv OUT.png
    from .cli import main
    sys.exit(main(["plot"] + sys.argv[1:]))
