"""./vantrelix plot: a PNG of the right size from a real watch log, its colours and names as a
reader needs them, and a clear refusal, naming the file and the line, of every log that is not one.

usage: plot_test.py [picture|drawing|refused]...
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

# The tools run from the source tree, which keeps no compiled copies.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_harness import BUILD, ROOT, SCRIPT, check, check_nothing_left, main, tool_env  # noqa: E402

PREFIX_NAME = "tools-plot"
PREFIX = os.path.join(BUILD, "wine", PREFIX_NAME)
XVFB_BASE = 340
TIMEOUT_S = 90

SCENARIO = """# turned, the wheel, a touch, and back
pose landscape
wait 300
gesture cw
wait 300
touch centre
wait 300
pose portrait
wait 300
"""
HEADER = "time,AngleX,AngleY,TiltX,TiltY,TiltZ,Orient.,Gesture,Touch\n"
SAMPLE = "0.000,0,0,0,0,-1000,,,\n"


def run(args, **kwargs):
    return subprocess.run([SCRIPT] + args, cwd=ROOT, env=tool_env(PREFIX_NAME, XVFB_BASE),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT_S, **kwargs)


def identify(picture, what):
    tool = "/usr/bin/identify" if os.path.exists("/usr/bin/identify") else "identify"
    return subprocess.run([tool, "-format", what, picture], capture_output=True, text=True).stdout


def case_picture():
    folder = tempfile.mkdtemp(prefix="vt-plot-")
    try:
        scenario = os.path.join(folder, "turn.scenario")
        with open(scenario, "w") as f:
            f.write(SCENARIO)
        log = os.path.join(folder, "turn.csv")
        result = run(["watch", "--scenario", scenario, "--csv", log])
        check(result.returncode == 0, "watch failed (%d):\n%s" % (result.returncode, result.stderr))
        check_nothing_left(PREFIX)
        with open(log) as f:
            samples = len(f.read().splitlines()) - 1

        picture = os.path.join(folder, "turn.png")
        result = run(["plot", log, picture])
        check(result.returncode == 0, "plot failed (%d):\n%s%s" % (result.returncode, result.stdout, result.stderr))
        check("(%d samples," % samples in result.stdout, "plot does not say it drew the log's %d samples: %s" % (
            samples, result.stdout))
        size = identify(picture, "%wx%h")
        check(size == "1200x800", "the picture is %r, not 1200x800" % size)
        # Lines, their legends, the event marks and their names: many colours, not a blank page.
        colours = identify(picture, "%k")
        check(re.fullmatch(r"\d+", colours) and int(colours) > 100, "the picture has %r colours" % colours)
        check(not [n for n in os.listdir(folder) if "partial" in n], "plot left a partial file")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# Logs that are not watch logs, each with what its one-line error must say (FILE stands for the
# log's path).
BAD_LOGS = [
    ("empty", b"", r"FILE: the file is empty"),
    ("blank", b"\n\n  \n", r"FILE: the file is empty"),
    ("header-only", HEADER.encode(), r"FILE: a header and no samples"),
    ("recording", b'"Time (s)","Acceleration x (m/s^2)","Acceleration y (m/s^2)","Acceleration z (m/s^2)"\n'
     b'0,1,2,3\n', r"FILE:1: not a watch log: its header is .*; .*watch --trace FILE --csv LOG"),
    ("numbers", b"0.00 0.12 -0.30 9.81\n0.01 0.12 -0.30 9.81\n",
     r"FILE:1: not a watch log: .*; .*watch --trace FILE --csv LOG"),
    ("fields", (HEADER + SAMPLE + "0.050,0,0,0\n").encode(), r"FILE:3: 4 fields; a watch log's lines have 9"),
    ("number", (HEADER + SAMPLE + "0.050,0,zero,0,0,-1000,,,\n").encode(),
     r"FILE:3: AngleY is 'zero', not a whole number"),
    ("time", (HEADER + SAMPLE + "soon,0,0,0,0,-1000,,,\n").encode(), r"FILE:3: the time is 'soon', not a number"),
    ("backwards", (HEADER + "1.000,0,0,0,0,-1000,,,\n" + SAMPLE).encode(), r"FILE:3: the time goes back"),
    ("binary", (HEADER + SAMPLE).encode() + b"\x89PNG\r\n\x1a\n\x00\x00", r"FILE:3: not text \(byte 0x89"),
    ("nul", (HEADER + SAMPLE).encode() + b"0.050,0,0,0,0,-1000,Land\x00scape,,\n",
     r"FILE:3: not a watch log: a control character \(0x00\) at column 25"),
]


ORIENTS = ["Landscape", "Rev.Landscape", "Portrait", "UpsideDown", "FaceDown", "FaceUp", "Unknown"]
GESTURES = ["Clockwise", "CounterClockwise"]
TOUCHES = ["PaneLeft", "PaneRight", "Wheel", "WheelCenter"]


def event_log(path, orients, gestures, touches, samples=60):
    """A watch log at 20 samples a second whose event rows show the names in the given orders, one
    after the other, each for a second, the last of each row up to the log's last sample."""
    with open(path, "w") as f:
        f.write(HEADER)
        for i in range(samples):
            row = [names[min(i // 20, len(names) - 1)] if i >= 20 * (len(names) - 1) or i % 20 < 15 else ""
                   for names in (orients, gestures, touches)]
            f.write("%.3f,%d,0,0,0,-1000,%s\n" % (i / 20.0, i % 7, ",".join(row)))


def case_drawing():
    """The figure as plot.py draws it: every event name in one colour whatever the log, none a
    reading's; every text inside the picture and the names inside their strip, in a log whose
    last mark starts at its last sample and whose file name is long."""
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        # The tools run on Debian's python, which has Debian's matplotlib (./vantrelix's
        # exec_python); another python3 may come first on PATH.
        check(sys.executable != "/usr/bin/python3", "/usr/bin/python3 has no matplotlib")
        result = subprocess.run(["/usr/bin/python3", os.path.abspath(__file__), "drawing"],
                                capture_output=True, text=True, timeout=TIMEOUT_S)
        check(result.returncode == 0, "the drawing case under /usr/bin/python3:\n%s%s" % (
            result.stdout, result.stderr))
        return
    sys.path.insert(0, os.path.join(ROOT, "tools"))
    import matplotlib.colors
    import matplotlib.text
    from vantrelix import plot
    folder = tempfile.mkdtemp(prefix="vt-plot-")
    try:
        legends = []
        # Every name, in order; then a few, the other way round.
        for name, orients, gestures, touches in (("all", ORIENTS, GESTURES, TOUCHES),
                                                 ("some", ["Unknown", "Portrait"], ["CounterClockwise"],
                                                  ["WheelCenter", "PaneRight"])):
            log = os.path.join(folder, name + "-" + "x" * 150 + ".csv")
            event_log(log, orients, gestures, touches, samples=20 * len(orients) - 19)
            fig = plot.figure(plot.read_log(log))
            angles, tilts, strip = fig.axes
            renderer = fig.canvas.get_renderer()
            fig.canvas.draw()
            legend = strip.get_legend()
            colours = dict((text.get_text(), tuple(handle.get_facecolor()[:3]))
                           for text, handle in zip(legend.get_texts(), legend.legendHandles))
            check(sorted(colours) == sorted(orients + gestures + touches),
                  "the %s log's legend names %s" % (name, sorted(colours)))
            check(len(set(colours.values())) == len(colours), "two names share a colour: %s" % colours)
            lines = set(matplotlib.colors.to_rgb(line.get_color())
                        for axes in (angles, tilts) for line in axes.get_lines())
            check(len(lines) == 5 and not lines & set(colours.values()),
                  "an event's colour is a reading's line colour: %s, lines %s" % (colours, lines))
            legends.append(colours)
            picture = fig.bbox
            texts = [t for t in fig.findobj(matplotlib.text.Text) if t.get_visible() and t.get_text()]
            for text in texts:
                box = text.get_window_extent(renderer)
                check(box.x0 >= picture.x0 - 0.5 and box.x1 <= picture.x1 + 0.5 and
                      box.y0 >= picture.y0 - 0.5 and box.y1 <= picture.y1 + 0.5,
                      "%r reaches out of the picture: %s" % (text.get_text()[:40], box))
            named = [t.get_text() for t in strip.texts]
            check(all(names[-1] in named for names in (orients, gestures, touches)),
                  "the marks at the log's end are not named: %s" % named)
            for text in strip.texts:
                box = text.get_window_extent(renderer)
                check(box.x0 >= strip.bbox.x0 and box.x1 <= strip.bbox.x1,
                      "the name %r crosses the strip's edge: %s against %s" % (text.get_text(), box, strip.bbox))
        check(all(legends[0][n] == c for n, c in legends[1].items()),
              "a name's colour changes with the log: %s against %s" % tuple(legends))

        # A "$" in a row's text or the file's name is text, not a formula, through the real command.
        log = os.path.join(folder, "cost $5 $\\alpha$.csv")
        with open(log, "w") as f:
            f.write(HEADER + "0.000,0,0,0,0,-1000,$\\foo$,$x^$,\n0.050,0,0,0,0,-1000,$\\foo$,,\n")
        picture = os.path.join(folder, "out.png")
        result = run(["plot", log, picture])
        check(result.returncode == 0 and "Traceback" not in result.stderr and
              identify(picture, "%wx%h") == "1200x800",
              "a log with $ in it was not drawn (%d):\n%s" % (result.returncode, result.stderr[-2000:]))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def case_refused():
    folder = tempfile.mkdtemp(prefix="vt-plot ")
    try:
        picture = os.path.join(folder, "out.png")
        for name, content, expected in BAD_LOGS:
            log = os.path.join(folder, name + ".csv")
            with open(log, "wb") as f:
                f.write(content)
            result = run(["plot", log, picture])
            message = re.escape("vantrelix: plot: ") + expected.replace("FILE", re.escape(log))
            check(result.returncode == 1 and re.match(message, result.stderr),
                  "the %s log gave %d and not %r:\n%s" % (name, result.returncode, expected, result.stderr))
            check(len(result.stderr.splitlines()) == 1, "the %s log's error is not one line:\n%s" % (
                name, result.stderr))
            check(not os.path.exists(picture), "the %s log still wrote a picture" % name)

        # The command line itself, before anything is read.
        good = os.path.join(folder, "good.csv")
        with open(good, "w") as f:
            f.write(HEADER + SAMPLE)
        for args, words in [([good], "plot takes a watch log and the picture"),
                            ([os.path.join(folder, "none.csv"), picture], "no log file"),
                            ([good, os.path.join(folder, "out.jpg")], "must end in .png"),
                            ([good, os.path.join(folder, "no", "out.png")], "no folder")]:
            result = run(["plot"] + args)
            check(result.returncode == 2 and words in result.stderr.splitlines()[0],
                  "plot %s gave %d:\n%s" % (" ".join(args), result.returncode, result.stderr))
        # The same command with a good log of one sample draws it.
        result = run(["plot", good, picture])
        check(result.returncode == 0 and identify(picture, "%wx%h") == "1200x800",
              "a log of one sample was not drawn (%d):\n%s" % (result.returncode, result.stderr))
        os.remove(picture)
        result = run(["help", "plot"])
        check(result.returncode == 0 and result.stdout.startswith("usage: ./vantrelix plot LOG.csv OUT.png"),
              "help plot does not describe plot:\n%s" % result.stdout)
        check(not os.listdir(folder) or not [n for n in os.listdir(folder) if n.endswith(".png")],
              "a refused plot wrote a picture: %s" % os.listdir(folder))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main({"picture": case_picture, "drawing": case_drawing, "refused": case_refused})
