"""The documentation's links: every relative link and picture of every Markdown file in the
repository names a file that is there; and the README stays a landing page, its two commands
first and under 200 lines.

usage: links_test.py
"""

import os
import re
import sys

# The tools run from the source tree, which keeps no compiled copies.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_harness import ROOT, check, main  # noqa: E402

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
FENCE = re.compile(r"^```.*?^```", re.M | re.S)
CODE = re.compile(r"`[^`\n]*`")
README_LINES = 200


def markdown_files():
    for folder, dirs, files in os.walk(ROOT):
        # Not the build folders, wherever they are (the script's build/ or another named one).
        dirs[:] = sorted(d for d in dirs if d != ".git" and not os.path.exists(os.path.join(folder, d, "CMakeCache.txt")))
        for name in sorted(files):
            if name.endswith(".md"):
                yield os.path.join(folder, name)


def broken_links(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    # Code shows commands and paths as typed, not links.
    text = CODE.sub("", FENCE.sub("", text))
    broken = []
    for match in LINK.finditer(text):
        target = match.group(1)
        if re.match(r"[a-z][a-z0-9+.-]*:", target) or target.startswith("#"):
            continue
        where = os.path.normpath(os.path.join(os.path.dirname(path), target.split("#", 1)[0]))
        if not os.path.exists(where):
            line = text.count("\n", 0, match.start()) + 1
            broken.append("%s:%d: %s" % (os.path.relpath(path, ROOT), line, target))
    return broken


def case_links():
    files = list(markdown_files())
    check(os.path.join(ROOT, "README.md") in files and len(files) >= 10, "found only %s" % files)
    broken = [b for path in files for b in broken_links(path)]
    check(not broken, "links to files that are not there:\n  " + "\n  ".join(broken))

    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        lines = f.read().splitlines()
    check(lines[0].startswith("`./vantrelix run`") and lines[1].startswith("`./vantrelix test`"),
          "the README does not begin with its two commands: %s" % lines[:2])
    check(len(lines) < README_LINES, "the README has %d lines, not under %d: the details go to docs/" % (
        len(lines), README_LINES))


if __name__ == "__main__":
    main({"links": case_links})
