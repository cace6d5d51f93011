"""Shared by the tools' tests: a private tmux server to run ./vantrelix in as a person would, and
checks that a run left nothing behind."""

import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VANTRELIX_BUILD_DIR", os.path.join(ROOT, "build"))
SCRIPT = os.path.join(ROOT, "vantrelix")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(test, timeout, interval=0.1):
    """Polls test() until it returns something true or timeout seconds pass; returns the last
    result."""
    deadline = time.monotonic() + timeout
    while True:
        result = test()
        if result or time.monotonic() >= deadline:
            return result
        time.sleep(interval)


def tool_env(prefix_name, xvfb_base, **extra):
    """./vantrelix's environment for a test: its own wine prefix and display numbers, and no
    build (the suite runs after it)."""
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.update(VANTRELIX_PREFIX=os.path.join(BUILD, "wine", prefix_name),
               VANTRELIX_XVFB_BASE=str(xvfb_base), VANTRELIX_SKIP_BUILD="1",
               VANTRELIX_BUILD_DIR=BUILD)
    # The tools' package, for a test that starts one of its modules itself (python3 -m vantrelix.…).
    env["PYTHONPATH"] = os.path.join(ROOT, "tools") + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    env.update(extra)
    return env


def prefix_processes(prefix):
    """Live processes (not zombies) whose environment names the wine prefix."""
    found = []
    needle = ("WINEPREFIX=" + prefix).encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if needle in f.read().split(b"\0"):
                    with open("/proc/%s/cmdline" % pid, "rb") as c:
                        found.append("%s %s" % (pid, c.read().replace(b"\0", b" ").decode(errors="replace")))
        except OSError:
            continue
    return found


def prefix_program(prefix, name):
    """The pid of the live wine process of the prefix running the program name, or None."""
    for entry in prefix_processes(prefix):
        pid, command = entry.split(" ", 1)
        if os.path.basename(command.split(" ", 1)[0].replace("\\", "/")) == name:
            return int(pid)
    return None


def check_nothing_left(prefix):
    """Nothing the run started is left: its wine processes and its virtual display all name its
    prefix (the session starts its Xvfb so). Display numbers say nothing here: another build's
    run beside this one may have taken the very number this run has just let go."""
    # The session ends everything before ./vantrelix exits: there is nothing to wait for.
    left = prefix_processes(prefix)
    xvfb = [entry for entry in left if os.path.basename(entry.split(" ")[1]) == "Xvfb"]
    check(not xvfb, "Xvfb left running: %s" % xvfb)
    check(not left, "wine processes of %s left running:\n  %s" % (prefix, "\n  ".join(left)))


def session_log(prefix_name):
    """The journal a tool's session writes for the prefix (tools/vantrelix/session.py)."""
    return os.path.join(BUILD, "logs", prefix_name, "session.log")


def log_position(log):
    """Where the log ends now: what a run writes from here is log_since(log, position)."""
    return os.path.getsize(log) if os.path.exists(log) else 0


def log_since(log, position):
    with open(log) as f:
        f.seek(position)
        return f.read()


def check_closed_as_user(log, position, released=True):
    # The viewer's own closing lets go of the handset's wheel; a killed viewer would not.
    journal = log_since(log, position)
    expected = "viewer exited (code 0)" + ("; handset navigation released" if released else "")
    check("closing the viewer" in journal and expected in journal,
          "the viewer was not closed through its close box:\n%s" % journal)


class Pane:
    """./vantrelix running in a tmux pane of a private tmux server."""

    def __init__(self, name, width=100, height=32):
        self.socket = "vt-%s-%d" % (name, os.getpid())
        self.width, self.height = width, height
        self.dir = tempfile.mkdtemp(prefix="vt-%s-" % name)
        self.status_file = os.path.join(self.dir, "status")

    def tmux(self, *args, check_rc=True):
        result = subprocess.run(["tmux", "-L", self.socket] + list(args), capture_output=True, text=True)
        if check_rc and result.returncode != 0:
            raise Failure("tmux %s: %s" % (" ".join(args), result.stderr.strip()))
        return result.stdout

    def start(self, args, env):
        # A bash of its own writes the command's exit status where the test can read it, and
        # keeps the pane open for reading.
        runner = os.path.join(self.dir, "run.sh")
        with open(runner, "w") as f:
            f.write("cd %s\n%s %s\necho $? > %s\nsleep 600\n" % (
                shlex.quote(ROOT), shlex.quote(SCRIPT), " ".join(shlex.quote(a) for a in args),
                shlex.quote(self.status_file)))
        subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", "new-session", "-d",
                        "-x", str(self.width), "-y", str(self.height), "bash " + shlex.quote(runner)],
                       env=env, check=True)

    def screen(self):
        return self.tmux("capture-pane", "-p", check_rc=False)

    def keys(self, *keys):
        self.tmux("send-keys", *keys)

    def status(self):
        try:
            with open(self.status_file) as f:
                text = f.read().strip()
            return int(text) if text else None
        except (OSError, ValueError):
            return None

    def close(self):
        # A run a failed check left going is ended the orderly way first, so that it lets go of
        # its prefix before the next case starts one there.
        alive = subprocess.run(["tmux", "-L", self.socket, "has-session"], capture_output=True).returncode == 0
        if alive and self.status() is None:
            # A box of the closing may wait for an answer: a second Ctrl-C does not wait.
            self.tmux("send-keys", "C-c", check_rc=False)
            if not wait_for(lambda: self.status() is not None, 5):
                self.tmux("send-keys", "C-c", check_rc=False)
                wait_for(lambda: self.status() is not None, 30)
        self.tmux("kill-server", check_rc=False)
        shutil.rmtree(self.dir, ignore_errors=True)


def run_cases(cases, argv):
    """Runs the named case (or all) and reports like a test program: exit 1 on the first failure."""
    names = argv[1:] or list(cases)
    for name in names:
        start = time.monotonic()
        try:
            cases[name]()
        except Failure as e:
            print("FAIL %s (%.1fs): %s" % (name, time.monotonic() - start, e))
            return 1
        print("ok   %s (%.1fs)" % (name, time.monotonic() - start))
    return 0


def main(cases):
    sys.exit(run_cases(cases, sys.argv))
