#!/usr/bin/env python3
"""The work of ./vantrelix plot: a PNG of a log written by ./vantrelix watch --csv, the angles
and the tilts over time in two panels and the three event rows as named marks on a strip below.

usage: plot.py LOG.csv OUT.png
"""

import csv
import math
import os
import sys

# The tools run from the source tree, which keeps no compiled copies.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vantrelix_session import EVENT_ROWS, ROWS  # noqa: E402

HEADER = ["time"] + [label for _cid, label in ROWS]
ANGLES = ["AngleX", "AngleY"]
TILTS = ["TiltX", "TiltY", "TiltZ"]
EVENTS = [label for cid, label in ROWS if cid in EVENT_ROWS]
READINGS = ANGLES + TILTS

WIDTH_PX, HEIGHT_PX, DPI = 1200, 800, 100
LABEL_FONT_PT = 8
# About how wide a character of the marks' names is at LABEL_FONT_PT, and how much of the width
# the strip's axes get: enough to tell when names would run into each other.
CHAR_PX = 6.5
AXES_WIDTH_PX = 960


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
                    raise LogError("%s:1: not a watch log: its header is %r; a watch log's is %r" % (
                        path, short(",".join(fields)), ",".join(HEADER)))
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
    """(start, end, text) for each stretch of the row showing one event's name."""
    out = []
    start = None
    for i, text in enumerate(texts):
        if start is not None and text != texts[start]:
            out.append((times[start], times[i], texts[start]))
            start = None
        if start is None and text != "":
            start = i
    if start is not None:
        out.append((times[start], times[-1], texts[start]))
    return out


def draw(log, out):
    try:
        import matplotlib
    except ImportError:
        raise LogError("this python (%s) has no matplotlib: ./vantrelix setup installs python3-matplotlib"
                       % sys.executable)
    matplotlib.use("Agg")
    from matplotlib.figure import Figure
    from matplotlib.patches import Patch

    fig = Figure(figsize=(WIDTH_PX / DPI, HEIGHT_PX / DPI), dpi=DPI, layout="constrained")
    angles, tilts, strip = fig.subplots(3, 1, sharex=True, gridspec_kw={"height_ratios": [3, 3, 1.5]})
    t = log.times
    span = max(t[-1] - t[0], 1e-3)
    fig.suptitle("%s: %d samples over %.1f s" % (os.path.basename(log.path), len(t), t[-1] - t[0]))

    for axes, names, label in ((angles, ANGLES, "angle (degrees)"),
                               (tilts, TILTS, "tilt (raw; 1000 = 1 g)")):
        for name in names:
            axes.plot(t, log.readings[name], label=name, drawstyle="steps-post", linewidth=1.2)
        axes.set_ylabel(label)
        axes.grid(True, alpha=0.3)
        axes.legend(loc="upper left", bbox_to_anchor=(1.005, 1.0), fontsize=9)
    angles.set_ylim(-100, 100)
    angles.set_yticks([-90, -45, 0, 45, 90])

    colours = {}
    # The strong colours first, then their light companions.
    palette = matplotlib.colormaps["tab20"].colors[0::2] + matplotlib.colormaps["tab20"].colors[1::2]
    seconds_per_char = span * CHAR_PX / AXES_WIDTH_PX
    handles = []
    for lane, name in enumerate(EVENTS):
        y = len(EVENTS) - 1 - lane
        # Each mark is named in its bar, or just below it when the name before is in the way,
        # or not at all (the legend still has its colour) when both places are taken.
        free_from = [None, None]
        by_text = {}
        for start, end, text in runs(t, log.events[name]):
            by_text.setdefault(text, []).append((start, max(end - start, span / 2000)))
            for slot, offset in enumerate((0.0, -0.43)):
                if free_from[slot] is None or start >= free_from[slot]:
                    strip.text(start + span / 400, y + offset, text, fontsize=LABEL_FONT_PT, va="center",
                               ha="left", clip_on=True)
                    free_from[slot] = start + (len(text) + 3) * seconds_per_char
                    break
        for text in sorted(by_text):
            if text not in colours:
                colours[text] = palette[len(colours) % len(palette)]
                handles.append(Patch(color=colours[text], alpha=0.45, label=text))
            strip.broken_barh(by_text[text], (y - 0.3, 0.6), facecolors=colours[text], alpha=0.45)
            strip.vlines([s for s, _w in by_text[text]], y - 0.3, y + 0.3, colors=[colours[text]],
                         linewidth=1.5)
    strip.set_yticks(range(len(EVENTS)))
    strip.set_yticklabels(list(reversed(EVENTS)))
    strip.set_ylim(-0.65, len(EVENTS) - 0.4)
    strip.set_xlabel("time (s)")
    strip.grid(True, axis="x", alpha=0.3)
    if handles:
        strip.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.005, 1.0), fontsize=8,
                     ncol=1 + (len(handles) - 1) // 6)
    if span > 1e-3:
        strip.set_xlim(t[0], t[-1])
    else:
        strip.set_xlim(t[0] - 0.5, t[0] + 0.5)

    # Written beside and renamed when whole: a failed plot leaves no half picture.
    partial = out + ".partial.png"
    try:
        fig.savefig(partial, dpi=DPI, format="png")
        os.replace(partial, out)
    except OSError as e:
        if os.path.exists(partial):
            os.remove(partial)
        raise LogError("cannot write %s: %s" % (out, e.strerror))


def main(argv=None):
    args = sys.argv[1:] if argv is None else argv
    if len(args) != 2:
        print("usage: plot.py LOG.csv OUT.png", file=sys.stderr)
        return 2
    path, out = args
    try:
        log = read_log(path)
        draw(log, out)
    except LogError as e:
        print("vantrelix: plot: %s" % e, file=sys.stderr)
        return 1
    print("vantrelix: wrote %s (%d samples, %.1f s)" % (out, len(log.times), log.times[-1] - log.times[0]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
