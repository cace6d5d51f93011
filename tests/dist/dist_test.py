"""The desktop package as a Windows user gets it: `./vantrelix dist` writes the zip with the six
files, the programs stripped, the texts readable by all; unpacked into a folder of the test's own
that a fresh prefix has as its drive D: (not into its C:, whose wine files are the base's through
hard links), its start.cmd run by its whole path as a double click runs it starts the service in a
console of its own and the viewer, whose window shows live readings, and returns only once the
window is closed, leaving nothing running; run by a user who is not an administrator it says so
and starts nothing. Nothing is written through the prefix's links to the base.

dist_test.py VANTRELIX BUILD_DIR
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from vantrelix.session import parse_frames  # noqa: E402
from vantrelix.shared_files import changes  # noqa: E402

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
            left = symbols(z.read("vantrelix/" + name))
            check(not left, "%s is not stripped: %s" % (name, left))
        for info in z.infolist():
            mode = (info.external_attr >> 16) & 0o777
            want = 0o644 if info.filename.endswith((".cmd", ".txt")) else 0o755
            check(mode == want, "%s has mode %o in the zip, not %o" % (info.filename, mode, want))


def symbols(image):
    """What a stripped PE file has none of: a COFF symbol table, debug sections (mingw's long
    section names, "/4" and the like, are kept in that table's strings)."""
    header = struct.unpack_from("<I", image, 0x3C)[0]
    check(image[header:header + 4] == b"PE\0\0", "no PE header")
    sections, = struct.unpack_from("<H", image, header + 6)
    table, count = struct.unpack_from("<II", image, header + 12)
    optional, = struct.unpack_from("<H", image, header + 20)
    first = header + 24 + optional
    names = [image[first + 40 * i:first + 40 * i + 8].rstrip(b"\0").decode("latin-1") for i in range(sections)]
    left = [n for n in names if n.startswith((".debug", "/"))]
    if table or count:
        left.append("%d symbols" % count)
    return left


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
        # D:, as a user's second disk or a stick: what is unpacked there is no file of the prefix.
        self.drive = tempfile.mkdtemp(prefix="dist-test-", dir=build)
        os.symlink(self.drive, os.path.join(self.dir, "dosdevices", "d:"))

    def wine(self, args, env=None, **kwargs):
        return subprocess.Popen(["wine"] + args, env=env or self.env, cwd=os.path.join(self.dir, "drive_c", "users"),
                                start_new_session=True, **kwargs)

    def start_cmd(self, env=None):
        """D:\\vantrelix\\start.cmd as a double click runs it: cmd /c with the script's whole path,
        from another folder. Its output goes to a file: what it starts inherits the handles, and a
        pipe would stay open as long as they run."""
        self.log_path = os.path.join(self.drive, "start-cmd.log")
        with open(self.log_path, "wb") as log:
            return self.wine(["cmd", "/c", "D:\\vantrelix\\start.cmd"], env=env, stdin=subprocess.DEVNULL,
                             stdout=log, stderr=subprocess.STDOUT)

    def start_cmd_output(self):
        with open(self.log_path, "rb") as log:
            return log.read().decode("utf-8", "replace")

    def programs(self):
        """The package's programs running in this prefix."""
        return [p for p in self.processes() if any(name in p for name in FILES[:4])]

    def check_shared(self, when):
        """Nothing written through the prefix's links onto the base's files."""
        written = changes(self.dir)
        check(not written, "%s, the test wrote through the prefix's links to the base: %s" % (when, written))

    def processes(self):
        """The live processes of this prefix (wine's own services included)."""
        return prefix_processes(self.dir)

    def remove(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", self.dir])
        shutil.rmtree(self.drive, ignore_errors=True)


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
            z.extractall(prefix.drive)

        # Not an administrator: Windows' net.exe refuses "net session" (wine's lets everyone
        # through), and start.cmd says what to do and starts nothing. Wine's net.exe is the base's
        # file through a hard link: it is moved aside, never written, and a file of this prefix's
        # own takes its name.
        system_net = os.path.join(prefix.dir, "drive_c", "windows", "system32", "net.exe")
        os.rename(system_net, system_net + ".wine")
        shutil.copy(os.path.join(bin_dir, "net-denied.exe"), system_net)
        denied = prefix.start_cmd(dict(prefix.env, WINEDLLOVERRIDES=prefix.env["WINEDLLOVERRIDES"] + ";net.exe=n"))
        try:
            denied.wait(timeout=60)
        except subprocess.TimeoutExpired:
            denied.kill()
            raise Failure("start.cmd without administrator rights did not end within 60 s")
        out = prefix.start_cmd_output()
        check(denied.returncode == 1 and "administrator rights" in out and "Run as administrator" in out
              and "D:\\vantrelix\\start.cmd" in out,
              "start.cmd without administrator rights exits %d and says: %s" % (denied.returncode, out.strip()))
        check(not prefix.programs(), "start.cmd without administrator rights started:\n  " +
              "\n  ".join(prefix.programs()))
        prefix.check_shared("with Windows' net.exe in place")
        os.replace(system_net + ".wine", system_net)

        started = time.monotonic()
        cmd = prefix.start_cmd()
        probe = Probe(prefix, bin_dir)
        first = probe.wait(lambda f: f.dialog is not None and f.visible and not f.boxes
                           and all(t not in (None, "", "Static") for t in readings(f)), 45)
        last = probe.last()
        check(first is not None, "no live viewer window within 45 s of start.cmd; last seen: %s; start.cmd: %s" % (
            "nothing" if last is None else "%s rows %s boxes %s" % (last.caption, last.rows, last.boxes),
            prefix.start_cmd_output().strip()))
        check(first.caption == "Vantrelix", "the window's caption is %r" % first.caption)
        # Live: the demo motion moves the readings while the window is watched.
        seen = {readings(first)}
        moved = probe.wait(lambda f: seen.add(readings(f)) or len(seen) >= 3, 15)
        check(moved is not None, "the readings did not move: %s" % sorted(seen))
        check(not probe.last().boxes, "the viewer shows a box: %s" % probe.last().boxes)
        print("live after %.1f s: %s" % (time.monotonic() - started, " / ".join(
            "%s=%s" % (label, text) for _cid, label, text in probe.last().rows[:5])))
        check(cmd.poll() is None, "start.cmd returned (%s) while the viewer runs: %s" % (
            cmd.returncode, prefix.start_cmd_output().strip()))

        # The user closes the window: start.cmd ends the service and returns.
        probe.command("close")
        ended = probe.wait(lambda f: f.exit_code is not None, 15)
        check(ended is not None, "the viewer did not end when its window was closed")
        check(ended.exit_code == 0, "the viewer exited with %d" % ended.exit_code)
        probe.quit()
        probe = None
        try:
            cmd.wait(timeout=30)
        except subprocess.TimeoutExpired:
            cmd.kill()
            raise Failure("start.cmd did not return within 30 s of the window's close; running:\n  " +
                          "\n  ".join(prefix.processes()))
        out = prefix.start_cmd_output()
        check(cmd.returncode == 0, "start.cmd exits %d: %s" % (cmd.returncode, out.strip()))
        check("has not started" not in out, "start.cmd did not see the service start: %s" % out.strip())
        # Nothing left: not the service, not its console, and so wine's own server and services
        # end by themselves.
        deadline = time.monotonic() + 30
        while prefix.processes() and time.monotonic() < deadline:
            time.sleep(0.2)
        left = prefix.processes()
        check(not left, "left running after the window closed:\n  " + "\n  ".join(left))
        prefix.check_shared("at the end")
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
    print("ok: the zip's six files, stripped; start.cmd refuses without administrator rights, shows live "
          "readings, returns when the window closes and leaves nothing running")
    return 0


if __name__ == "__main__":
    sys.exit(main())
