"""./vantrelix shot: a PNG of the real window after a scenario, the size the window has, whose
pixels change where an event row lights up; a scenario the handset refuses writes no picture.

usage: shot_test.py [pictures|refused]...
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
from tool_harness import (BUILD, SCRIPT, check, check_nothing_left, main, tool_env,  # noqa: E402
                          virtual_displays)

PREFIX_NAME = "tools-shot"
PREFIX = os.path.join(BUILD, "wine", PREFIX_NAME)
XVFB_BASE = 250
TIMEOUT_S = 60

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


def shoot(folder, name, scenario):
    scenario_path = os.path.join(folder, name + ".scenario")
    with open(scenario_path, "w") as f:
        f.write(scenario)
    picture = os.path.join(folder, name + ".png")
    result = subprocess.run([SCRIPT, "shot", picture, scenario_path], env=tool_env(PREFIX_NAME, XVFB_BASE),
                            capture_output=True, text=True, timeout=TIMEOUT_S, stdin=subprocess.DEVNULL)
    check_nothing_left(PREFIX, virtual_displays(XVFB_BASE))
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


if __name__ == "__main__":
    main({"pictures": case_pictures, "refused": case_refused})
