"""./vantrelix plot: a PNG of the right size from a real watch log, and a clear refusal, naming
the file and the line, of every log that is not one.

usage: plot_test.py [picture|refused]...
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
from tool_harness import (BUILD, ROOT, SCRIPT, check, check_nothing_left, main, tool_env,  # noqa: E402
                          virtual_displays)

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
        check_nothing_left(PREFIX, virtual_displays(XVFB_BASE))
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
    ("recording", b'"Time (s)","Acceleration x (m/s^2)","Acceleration y (m/s^2)"\n0,1,2\n',
     r"FILE:1: not a watch log: its header is"),
    ("fields", (HEADER + SAMPLE + "0.050,0,0,0\n").encode(), r"FILE:3: 4 fields; a watch log's lines have 9"),
    ("number", (HEADER + SAMPLE + "0.050,0,zero,0,0,-1000,,,\n").encode(),
     r"FILE:3: AngleY is 'zero', not a whole number"),
    ("time", (HEADER + SAMPLE + "soon,0,0,0,0,-1000,,,\n").encode(), r"FILE:3: the time is 'soon', not a number"),
    ("backwards", (HEADER + "1.000,0,0,0,0,-1000,,,\n" + SAMPLE).encode(), r"FILE:3: the time goes back"),
    ("binary", (HEADER + SAMPLE).encode() + b"\x89PNG\r\n\x1a\n\x00\x00", r"FILE:3: not text \(byte 0x89"),
    ("nul", (HEADER + SAMPLE).encode() + b"0.050,0,0,0,0,-1000,Land\x00scape,,\n",
     r"FILE:3: not a watch log: a control character \(0x00\) at column 25"),
]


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
    main({"picture": case_picture, "refused": case_refused})
