"""./vantrelix shot: a PNG of the real window after a scenario, the size the window has, whose
pixels change where an event row lights up; a scenario the handset refuses writes no picture and
names its lines, whatever bytes they hold; a scenario that ends the service is refused; a
recording is pictured at the moment asked for (one ten minutes long within the test's minute),
played as its options say, and one that stops on a bad line first says which; a run beside
another build's displays stops none of them, and what it leaves is found whatever display number
it took.

usage: shot_test.py [pictures|refused|bytes|quit|trace|beside]...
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
from tool_harness import (BUILD, SCRIPT, Failure, check, check_nothing_left,  # noqa: E402
                          log_position, log_since, main, session_log, tool_env)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from vantrelix.session import Xvfb  # noqa: E402

PREFIX_NAME = "tools-shot"
PREFIX = os.path.join(BUILD, "wine", PREFIX_NAME)
JOURNAL = session_log(PREFIX_NAME)
XVFB_BASE = 250
BESIDE_BASE = 380        # the beside case's own numbers, which no other test takes
TIMEOUT_S = 110        # a shot whose prefix is made first, then its viewer's start of up to 60 s

# At rest: upright, and long enough after the pose for its Orient. row to have gone dark again.
REST = """# upright, event rows dark
pose portrait
wait 2500
"""
# The same, then one touch: only the Touch row differs.
LIT = REST + "touch left\n"
REFUSED = REST + "tlit 1 2 3\n"


def magick(tool):
    # The real ImageMagick, whatever else comes first on PATH.
    return "/usr/bin/" + tool if os.path.exists("/usr/bin/" + tool) else tool


def shoot(folder, name, scenario=None, args=(), xvfb_base=XVFB_BASE):
    """Runs shot on the scenario (text or bytes); the result and the picture's path."""
    picture = os.path.join(folder, name + ".png")
    command = [SCRIPT, "shot", picture]
    if scenario is not None:
        scenario_path = os.path.join(folder, name + ".scenario")
        with open(scenario_path, "wb") as f:
            f.write(scenario if isinstance(scenario, bytes) else scenario.encode())
        command.append(scenario_path)
    result = subprocess.run(command + list(args), env=tool_env(PREFIX_NAME, xvfb_base),
                            capture_output=True, text=True, timeout=TIMEOUT_S, stdin=subprocess.DEVNULL)
    check_nothing_left(PREFIX)
    return result, picture


def size_of(picture):
    return subprocess.run([magick("identify"), "-format", "%wx%h", picture],
                          capture_output=True, text=True).stdout


def differing_box(a, b):
    """Width, height, x, y of the smallest box holding every pixel that differs."""
    out = subprocess.run([magick("convert"), a, b, "-compose", "difference", "-composite",
                          "-threshold", "0", "-trim", "-format", "%w %h %X %Y", "info:"],
                         capture_output=True, text=True).stdout
    return tuple(int(v) for v in re.findall(r"[-+]?\d+", out))


def case_pictures():
    folder = tempfile.mkdtemp(prefix="vt-shot-")
    try:
        pictures = {}
        for name, scenario in (("rest", REST), ("lit", LIT)):
            result, picture = shoot(folder, name, scenario)
            check(result.returncode == 0, "shot %s failed (%d):\n%s%s" % (
                name, result.returncode, result.stdout, result.stderr))
            check(os.path.exists(picture), "shot %s wrote no %s" % (name, picture))
            size = size_of(picture)
            check(size == "240x320", "the %s picture is %r, not the 240x320 window" % (name, size))
            pictures[name] = picture

        count = subprocess.run([magick("compare"), "-metric", "AE", pictures["rest"], pictures["lit"],
                                "null:"], capture_output=True, text=True).stderr.strip()
        check(re.fullmatch(r"\d+", count) and int(count) > 0,
              "lighting the Touch row changed no pixel (compare says %r)" % count)
        # One row's text, right of the labels: a band no taller than a line of the dialog.
        width, height, x, y = differing_box(pictures["rest"], pictures["lit"])
        check(height <= 16 and x >= 50 and y >= 100,
              "the pictures differ in a %dx%d box at %d,%d, not in the Touch row's text" % (width, height, x, y))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def case_refused():
    folder = tempfile.mkdtemp(prefix="vt-shot-")
    try:
        result, picture = shoot(folder, "refused", REFUSED)
        check(result.returncode == 1, "a refused scenario gave exit code %d" % result.returncode)
        check(re.search(r"refused\.scenario:4: unknown command", result.stderr),
              "the error does not name the scenario's line 4:\n%s" % result.stderr)
        check(not os.path.exists(picture), "a refused scenario still wrote %s" % picture)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# Lines a file of commands should not hold, each refused by its own number: a Ctrl-Z (which a
# text-mode read takes for the end), a form feed (which ends a line for some readers, shifting
# every number after it), bytes that are not UTF-8 text, a NUL, and a line of 200,000 characters.
# The good lines around them are taken: a recording named relative to the scenario's folder
# plays too.
BAD_BYTES = (b"trace \"short recording.csv\" --to 0.2\n"
             b"\x1a\n"
             b"tlit 1 2 3\n"
             b"\x0cpose landscape\n"
             b"tlit 4 5 6\n"
             b"\xff\xfe\x00\x01binary\x80\n"
             b"tilt 1\x00junk 2 3\n"
             + b"x" * 200000 + b"\n"
             b"touch left\n")
BAD_LINES = [(2, r"control byte \\x1a"), (3, r"unknown command 'tlit 1 2 3'"), (4, r"control byte \\x0c"),
             (5, r"unknown command 'tlit 4 5 6'"), (6, r"not UTF-8 text: byte \\xff"),
             (7, r"control byte \\0"), (8, r"\.\.\. \(200000 characters\)")]


def case_bytes():
    folder = tempfile.mkdtemp(prefix="vt-shot-")
    try:
        with open(os.path.join(folder, "short recording.csv"), "w") as f:
            f.write(TURNS_CSV)
        result, picture = shoot(folder, "bytes", BAD_BYTES)
        check(result.returncode == 1, "the scenario of bad bytes gave exit code %d:\n%s" % (
            result.returncode, result.stderr))
        check("Traceback" not in result.stderr, "shot failed with a traceback:\n%s" % result.stderr)
        named = re.findall(r"bytes\.scenario:(\d+): ", result.stderr)
        check(named == [str(n) for n, _ in BAD_LINES],
              "shot named the lines %s, not %s:\n%s" % (named, [n for n, _ in BAD_LINES], result.stderr))
        for number, pattern in BAD_LINES:
            check(re.search(r"bytes\.scenario:%d: [^\n]*%s" % (number, pattern), result.stderr),
                  "line %d's error does not say %r:\n%s" % (number, pattern, result.stderr))
        check(len(result.stderr) < 5000, "the errors echo the long line whole (%d characters)" % len(result.stderr))
        check(not os.path.exists(picture), "a refused scenario still wrote %s" % picture)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def case_quit():
    folder = tempfile.mkdtemp(prefix="vt-shot-")
    try:
        result, picture = shoot(folder, "quit", "pose portrait\nquit\n")
        check(result.returncode == 1 and re.search(r"quit\.scenario:2: 'quit' ends the handset's service",
                                                   result.stderr),
              "a scenario that quits the service gave %d:\n%s" % (result.returncode, result.stderr))
        check(not os.path.exists(picture), "a scenario that quits the service still wrote %s" % picture)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def case_beside():
    # Another build's suite runs beside this one, with the same display numbers: its display
    # holds the first number, and the moment this shot has let go of its own, it takes that one
    # too. Neither is this run's, and neither is stopped; a display this run did leave running
    # is found, whatever its number.
    folder = tempfile.mkdtemp(prefix="vt-shot-")
    logs = os.path.join(BUILD, "logs", PREFIX_NAME)
    others = [Xvfb(BESIDE_BASE, os.path.join(logs, "other-display.log"))]
    left = None
    try:
        os.makedirs(logs, exist_ok=True)
        first = others[0].start()
        position = log_position(JOURNAL)
        result, picture = shoot(folder, "beside", REST, xvfb_base=BESIDE_BASE)
        check(result.returncode == 0, "shot beside another display failed (%d):\n%s%s" % (
            result.returncode, result.stdout, result.stderr))
        used = re.findall(r" display (:\d+)", log_since(JOURNAL, position))
        check(len(used) == 1 and used[0] != first, "the shot used the displays %s beside %s" % (used, first))
        others.append(Xvfb(int(used[0][1:]), others[0].log))
        others[1].start()
        check_nothing_left(PREFIX)
        check(all(o.process.poll() is None for o in others), "another build's display was stopped")

        left = Xvfb(BESIDE_BASE, os.path.join(logs, "left-display.log"), dict(os.environ, WINEPREFIX=PREFIX))
        left.start()
        try:
            check_nothing_left(PREFIX)
        except Failure as e:
            check("Xvfb left running" in str(e), "a display left running was reported as: %s" % e)
        else:
            raise Failure("a display left running on %s with the prefix's name was not found" % left.display)
    finally:
        for display in others + [left]:
            if display is not None:
                display.stop()
        shutil.rmtree(folder, ignore_errors=True)


# Face up, then upright from 1.5 s, then on the left edge from 3.5 s to 5 s: plain CSV in g,
# as the force the phone feels.
TURNS_CSV = "time (s),x (g),y (g),z (g)\n" + "".join(
    "%.2f,%s\n" % (i * 0.05, "0,0,1" if i < 30 else "0,1,0" if i < 70 else "1,0,0") for i in range(101))


def case_trace():
    folder = tempfile.mkdtemp(prefix="vt-shot-")
    try:
        recording = os.path.join(folder, "turns.csv")
        with open(recording, "w") as f:
            f.write(TURNS_CSV)
        result, picture = shoot(folder, "upright", args=["--trace", recording, "--at", "2.5"])
        check(result.returncode == 0, "shot --trace failed (%d):\n%s%s" % (
            result.returncode, result.stdout, result.stderr))
        check(re.search(r"TiltX 0, TiltY -1000, TiltZ 0\b", result.stdout) and size_of(picture) == "240x320",
              "at 2.5 s the recording is upright, but shot shows:\n%s" % result.stdout)

        # The trace's options reach the handset: the same turns in a file that does not name
        # its unit, given as g, played from 3 s: on its left edge at 4 s.
        plain = os.path.join(folder, "plain.csv")
        with open(plain, "w") as f:
            f.write(TURNS_CSV.replace("time (s),x (g),y (g),z (g)", "t,x,y,z"))
        result, picture = shoot(folder, "edge", args=["--trace", plain, "--at", "4", "--units", "g", "--from", "3"])
        check(result.returncode == 0 and re.search(r"TiltX -1000, TiltY 0, TiltZ 0\b", result.stdout),
              "at 4 s the recording in g is on its edge, but shot shows (%d):\n%s%s" % (
                  result.returncode, result.stdout, result.stderr))

        # A recording that stops on a bad line before --at says which line and why.
        broken = os.path.join(folder, "broken.csv")
        with open(broken, "w") as f:
            f.write(TURNS_CSV.replace("\n0.50,0,0,1\n", "\n0.50,0,zero,1\n"))
        result, picture = shoot(folder, "broken", args=["--trace", broken, "--at", "15"])
        check(result.returncode == 1 and re.search(
            r"the recording .*broken\.csv stopped on its line 12: .*'zero'.*not a number.*before --at 15",
            result.stderr) and not os.path.exists(picture),
              "a recording that stops on its line 12 gave %d:\n%s" % (result.returncode, result.stderr))

        # Ten minutes, upright from 590 s: the picture at 599 s comes within the test's minute, the
        # time before a few seconds ahead of it played at once.
        long_recording = os.path.join(folder, "ten minutes.csv")
        with open(long_recording, "w") as f:
            f.write("time (s),x (g),y (g),z (g)\n" + "".join(
                "%.1f,%s\n" % (i * 0.1, "0,0,1" if i < 5900 else "0,1,0") for i in range(6000)))
        result, picture = shoot(folder, "minute-ten", args=["--trace", long_recording, "--at", "599"])
        check(result.returncode == 0 and re.search(r"TiltX 0, TiltY -1000, TiltZ 0\b", result.stdout),
              "at 599 s the recording is upright, but shot gave %d:\n%s%s" % (
                  result.returncode, result.stdout, result.stderr))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main({"pictures": case_pictures, "refused": case_refused, "bytes": case_bytes, "quit": case_quit,
          "trace": case_trace, "beside": case_beside})
