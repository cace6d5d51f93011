"""One-line steps: each step's chatter goes to its log under build/logs, and this terminal gets
one line with the time it took, or, when it fails, the end of its log. A step that found nothing
to do says nothing."""

import os
import subprocess
import sys
import time
import traceback

from . import logs_dir

TAIL_LINES = 25
# Where the step lines go: watch keeps its standard output for the rows' changes and sets this to
# sys.stderr.
out = None


def say(text):
    stream = out or sys.stdout
    stream.write(text + "\n")
    stream.flush()


class Failed(Exception):
    """A step's command failed with exit status rc; the step's line says so."""

    def __init__(self, rc, what=""):
        Exception.__init__(self, what or "exit %d" % rc)
        self.rc = rc


class Log:
    """The open log of a step: commands run with their output in it."""

    def __init__(self, f):
        self.file = f

    def write(self, text):
        self.file.write(text)
        self.file.flush()

    def run(self, argv, **kw):
        """Runs argv with its output in the log; Failed when it fails."""
        self.file.flush()
        rc = subprocess.call(argv, stdin=subprocess.DEVNULL, stdout=self.file, stderr=subprocess.STDOUT, **kw)
        if rc != 0:
            raise Failed(rc)


class StepExit(SystemExit):
    pass


class Refused(RuntimeError):
    """A step that cannot be done, for a reason its message says in full (no traceback)."""


def step(name, work, idle=None):
    """Runs work(log) as the step name. idle: a line of the log that means there was nothing to
    do. A failure ends the command with the step's exit status (StepExit)."""
    logs = logs_dir()
    os.makedirs(logs, exist_ok=True)
    path = os.path.join(logs, name.replace(" ", "_").replace("/", "_") + ".log")
    start = time.monotonic()
    rc = 0
    with open(path, "w", encoding="utf-8", errors="replace") as f:
        try:
            work(Log(f))
        except Failed as e:
            rc = e.rc
        except Refused as e:
            f.write("vantrelix: %s\n" % e)
            rc = 1
        except (OSError, ValueError, RuntimeError) as e:
            f.write("\n" + traceback.format_exc())
            f.write("vantrelix: %s\n" % e)
            rc = 1
    took = int(time.monotonic() - start)
    if rc:
        sys.stderr.write("  %-28s FAILED after %ds (exit %d); log: %s\n" % (name, took, rc, path))
        with open(path, encoding="utf-8", errors="replace") as f:
            sys.stderr.write("".join(f.readlines()[-TAIL_LINES:]))
        sys.stderr.flush()
        raise StepExit(rc)
    if idle is not None:
        with open(path, encoding="utf-8", errors="replace") as f:
            if any(line.startswith(idle) for line in f):
                return
    say("  %-28s %4ds" % (name, took))
