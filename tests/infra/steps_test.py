"""./vantrelix's steps (vantrelix/infra/steps.py), in a build folder of their own: a step says one
line with its time and keeps its chatter in its log under logs/; one with nothing to do says
nothing; one that fails says so with its exit status and its log, shows the log's end, and ends
the command with that status.

usage: steps_test.py
"""

import io
import os
import shutil
import sys
import tempfile

sys.dont_write_bytecode = True
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from vantrelix.infra import steps  # noqa: E402


def run_step(name, script, idle=None):
    """The step running sh -c script: (what it said on stdout, on stderr, its exit status or
    None)."""
    out, err = io.StringIO(), io.StringIO()
    steps.out, saved = out, sys.stderr
    sys.stderr = err
    rc = None
    try:
        steps.step(name, lambda log: log.run(["sh", "-c", script]), idle=idle)
    except SystemExit as e:
        rc = e.code
    finally:
        sys.stderr = saved
        steps.out = None
    return out.getvalue(), err.getvalue(), rc


# name, script, idle, what stdout says (a pattern's words, in order), what stderr says, exit.
CASES = [
    ("configure", "echo chatter; echo more chatter", None, ["  configure ", "0s\n"], [], None),
    ("build", "echo 'ninja: no work to do.'", "ninja: no work to do", [], [], None),
    ("build", "echo '[1/2] compiling'", "ninja: no work to do", ["  build ", "0s\n"], [], None),
    ("install packages", "seq 1 40; exit 7", None, [],
     ["  install packages ", "FAILED after 0s (exit 7); log: ", "logs/install_packages.log\n", "16\n", "40\n"], 7),
    ("viewer prefix run", "echo 'it went wrong' >&2; false", None, [],
     ["FAILED after 0s (exit 1)", "logs/viewer_prefix_run.log\n", "it went wrong\n"], 1),
]


def in_order(text, words):
    at = 0
    for word in words:
        at = text.find(word, at)
        if at < 0:
            return False
        at += len(word)
    return True


def main():
    work = tempfile.mkdtemp(prefix="vt-steps-")
    os.environ["VANTRELIX_BUILD_DIR"] = work
    failures = 0
    try:
        for name, script, idle, said, told, status in CASES:
            out, err, rc = run_step(name, script, idle)
            what = "%s (%s)" % (name, script)
            if not (in_order(out, said) and (said or out == "")):
                print("FAIL: %s said %r on stdout" % (what, out))
                failures += 1
            if not (in_order(err, told) and (told or err == "")):
                print("FAIL: %s said %r on stderr" % (what, err))
                failures += 1
            if rc != status:
                print("FAIL: %s ended with %r, not %r" % (what, rc, status))
                failures += 1
            log = os.path.join(work, "logs", name.replace(" ", "_") + ".log")
            with open(log) as f:
                kept = f.read()
            if status == 7 and not kept.startswith("1\n2\n"):
                print("FAIL: %s: the log keeps %r" % (what, kept[:20]))
                failures += 1
            if name == "configure" and "more chatter" not in kept:
                print("FAIL: %s: the chatter is not in its log: %r" % (what, kept))
                failures += 1
        # Only the last 25 lines of a failed step's log are shown.
        _out, err, _rc = run_step("tail", "seq 1 100; exit 3")
        shown = err.splitlines()[1:]
        if shown != [str(n) for n in range(76, 101)]:
            print("FAIL: a failed step showed %r of its log" % shown[:3])
            failures += 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d failure(s)" % failures)
        return 1
    print("ok: %d steps: their lines, their logs, a step with nothing to do, failures and the end of their logs"
          % (len(CASES) + 1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
