"""The desktop package as a Windows user gets it: `./vantrelix dist` writes the zip with the six
files; unpacked into a fresh prefix's C:\\, its start.cmd run by its whole path as a double click
runs it starts the service in a console of its own and the viewer, whose window shows live
readings; closing the window and then the service's console leaves nothing running.

dist_test.py VANTRELIX BUILD_DIR
"""

import os
import subprocess
import sys
import threading
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from vantrelix_session import parse_frames  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
from tool_harness import Failure, check, prefix_processes  # noqa: E402

FILES = ["vantrelix.exe", "HTCSensorSDK.dll", "HTCAPI.dll", "gsensor-service.exe", "start.cmd", "README.txt"]
VALUE_ROWS = (1000, 1001, 1003, 1004, 1002)


def check_zip(path):
    check(os.path.isfile(path), "no %s" % path)
    with zipfile.ZipFile(path) as z:
        names = sorted(z.namelist())
        check(names == sorted("vantrelix/" + f for f in FILES), "the zip holds %s" % names)
        for name in ("start.cmd", "README.txt"):
            text = z.read("vantrelix/" + name)
            check(b"\n" in text and text.count(b"\r\n") == text.count(b"\n"),
                  "%s has lines that do not end in CR LF" % name)
        readme = z.read("vantrelix/README.txt").decode("cp1252")
        for f in FILES:
            check(f in readme, "README.txt does not name %s" % f)
        for words in ("administrator", "HKEY_LOCAL_MACHINE", "reg delete"):
            check(words in readme, "README.txt does not say '%s'" % words)
        for name in FILES[:4]:
            check(z.read("vantrelix/" + name)[:2] == b"MZ", "%s is not a Windows program" % name)


class Prefix:
    def __init__(self, script, build):
        self.build = build
        self.name = "dist-test"
        self.dir = os.path.join(build, "wine", self.name)
        self.env = dict(os.environ, WINEPREFIX=self.dir, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", VANTRELIX_BUILD_DIR=build)
        self.env.pop("DISPLAY", None)
        subprocess.run(["rm", "-rf", self.dir], check=True)
        made = subprocess.run([script, "_prefix", self.name], env=self.env, capture_output=True, text=True)
        check(made.returncode == 0, "no fresh prefix: %s" % made.stderr.strip())

    def wine(self, args, **kwargs):
        return subprocess.Popen(["wine"] + args, env=self.env, cwd=os.path.join(self.dir, "drive_c", "users"),
                                start_new_session=True, **kwargs)

    def processes(self):
        """The live processes of this prefix (wine's own services included)."""
        return prefix_processes(self.dir)

    def remove(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", self.dir])


class Probe:
    def __init__(self, prefix, bin_dir):
        self.process = prefix.wine([os.path.join(bin_dir, "vantrelix-probe.exe")], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.frames = []
        self.lock = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        lines = (raw.decode("utf-8", "replace") for raw in self.process.stdout)
        for frame in parse_frames(lines):
            with self.lock:
                self.frames.append(frame)
                del self.frames[:-400]
                self.lock.notify_all()

    def wait(self, test, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                if self.frames and test(self.frames[-1]):
                    return self.frames[-1]
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.lock.wait(min(left, 0.5))

    def last(self):
        with self.lock:
            return self.frames[-1] if self.frames else None

    def command(self, text):
        try:
            self.process.stdin.write((text + "\n").encode())
            self.process.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def quit(self):
        self.command("quit")
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()


def readings(frame):
    return tuple(frame.text(i) for i in VALUE_ROWS)


def run(script, build):
    bin_dir = os.path.join(build, "bin")
    env = dict(os.environ, VANTRELIX_BUILD_DIR=build, VANTRELIX_SKIP_BUILD="1")
    made = subprocess.run([script, "dist"], env=env, capture_output=True, text=True)
    check(made.returncode == 0, "dist exits %d: %s" % (made.returncode, made.stderr.strip()))
    package = os.path.join(build, "dist", "vantrelix-windows.zip")
    # The path as the user would type it: from the repository, or whole when the build is elsewhere.
    shown = os.path.relpath(package, ROOT) if package.startswith(ROOT + os.sep) else package
    check(made.stdout.strip() == "vantrelix: wrote " + shown,
          "dist does not say where it wrote the zip (%s): %s" % (shown, made.stdout.strip()))
    check_zip(package)

    prefix = Prefix(script, build)
    probe = None
    try:
        with zipfile.ZipFile(package) as z:
            z.extractall(os.path.join(prefix.dir, "drive_c"))
        # As a double click runs it: cmd /c with the script's whole path, from another folder.
        # Its output goes to a file: what it starts inherits the handles, and a pipe would stay
        # open as long as they run.
        started = time.monotonic()
        log_path = os.path.join(prefix.dir, "start-cmd.log")
        with open(log_path, "wb") as log:
            cmd = prefix.wine(["cmd", "/c", "C:\\vantrelix\\start.cmd"], stdin=subprocess.DEVNULL,
                              stdout=log, stderr=subprocess.STDOUT)
        try:
            cmd.wait(timeout=60)
        except subprocess.TimeoutExpired:
            cmd.kill()
            raise Failure("start.cmd did not end within 60 s")
        with open(log_path, "rb") as log:
            out = log.read().decode("utf-8", "replace")
        check(cmd.returncode == 0, "start.cmd exits %d: %s" % (cmd.returncode, out.strip()))
        check("has not started" not in out, "start.cmd did not see the service start: %s" % out.strip())

        probe = Probe(prefix, bin_dir)
        first = probe.wait(lambda f: f.dialog is not None and f.visible and not f.boxes
                           and all(t not in (None, "", "Static") for t in readings(f)), 30)
        last = probe.last()
        check(first is not None, "no live viewer window within 30 s of start.cmd; last seen: %s" % (
            "nothing" if last is None else "%s rows %s boxes %s" % (last.caption, last.rows, last.boxes)))
        check(first.caption == "Vantrelix", "the window's caption is %r" % first.caption)
        # Live: the demo motion moves the readings while the window is watched.
        seen = {readings(first)}
        moved = probe.wait(lambda f: seen.add(readings(f)) or len(seen) >= 3, 15)
        check(moved is not None, "the readings did not move: %s" % sorted(seen))
        check(not probe.last().boxes, "the viewer shows a box: %s" % probe.last().boxes)
        print("live after %.1f s: %s" % (time.monotonic() - started, " / ".join(
            "%s=%s" % (label, text) for _cid, label, text in probe.last().rows[:5])))

        # The user closes the window, then the service's console.
        probe.command("close")
        ended = probe.wait(lambda f: f.exit_code is not None, 15)
        check(ended is not None, "the viewer did not end when its window was closed")
        check(ended.exit_code == 0, "the viewer exited with %d" % ended.exit_code)
        probe.quit()
        probe = None
        closer = subprocess.run(["wine", os.path.join(bin_dir, "console-close.exe"), "gsensor-service.exe"],
                                env=prefix.env, capture_output=True, text=True, timeout=60)
        check(closer.returncode == 0, "the service's console could not be closed: %s" % closer.stderr.strip())
        # Nothing left: not the service, not its console, and so wine's own server and services
        # end by themselves.
        deadline = time.monotonic() + 30
        while prefix.processes() and time.monotonic() < deadline:
            time.sleep(0.2)
        left = prefix.processes()
        check(not left, "left running after closing both:\n  " + "\n  ".join(left))
    finally:
        if probe is not None:
            probe.quit()
        prefix.remove()


def main():
    script, build = sys.argv[1], sys.argv[2]
    start = time.monotonic()
    try:
        run(script, build)
    except Failure as failure:
        print("FAIL dist (%.1fs): %s" % (time.monotonic() - start, failure))
        return 1
    print("ok: the zip's six files; start.cmd shows live readings; nothing left after closing")
    return 0


if __name__ == "__main__":
    sys.exit(main())
