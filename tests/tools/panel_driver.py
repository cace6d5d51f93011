"""What the panel's test, its bench and the docs' picture of it share: ./vantrelix panel started
and read from (PanelRun); a probe of one's own reading the viewer's real window beside the
panel's (Probe); a headless Chromium, Debian's chromium and chromium-driver driven by
python3-selenium, with a new empty profile each time (Browser)."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from vantrelix.session import parse_frames, wait_on  # noqa: E402

CHROMIUM_NAMES = ("chromium", "chromium-browser")


def chromium_path():
    """VANTRELIX_CHROMIUM, else chromium on PATH."""
    named = os.environ.get("VANTRELIX_CHROMIUM")
    if named:
        return named
    for name in CHROMIUM_NAMES:
        found = shutil.which(name)
        if found:
            return found
    raise RuntimeError("no chromium on PATH (Debian's chromium; VANTRELIX_CHROMIUM names another)")


def chromedriver_path():
    named = os.environ.get("VANTRELIX_CHROMEDRIVER")
    if named:
        return named
    found = shutil.which("chromedriver") or ("/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
    if not found:
        raise RuntimeError("no chromedriver on PATH (Debian's chromium-driver; VANTRELIX_CHROMEDRIVER names another)")
    return found


class Browser:
    """One headless Chromium; .driver is its selenium WebDriver. stop() ends it and removes its
    profile."""

    def __init__(self, width=1600, height=1100, log=None, args=()):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        self.profile = tempfile.mkdtemp(prefix="vantrelix-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = chromium_path()
        for arg in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--user-data-dir=" + self.profile, "--window-size=%d,%d" % (width, height)) + tuple(args):
            options.add_argument(arg)
        if os.geteuid() == 0:
            # Chromium's sandbox refuses to run as root.
            options.add_argument("--no-sandbox")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        service = Service(executable_path=chromedriver_path(), log_path=log or os.devnull)
        try:
            self.driver = webdriver.Chrome(service=service, options=options)
        except Exception:
            shutil.rmtree(self.profile, ignore_errors=True)
            raise

    def console_errors(self):
        """The page's console messages of level SEVERE (errors) since the last call."""
        return [e for e in self.driver.get_log("browser") if e.get("level") == "SEVERE"]

    def stop(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)


class PanelRun:
    """./vantrelix panel ARGS in a session of its own; its printed lines are kept."""

    def __init__(self, script, args, env, start_timeout=90):
        self.process = subprocess.Popen([script, "panel"] + list(args), env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        self.lines = []
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.url = self.display = None
        if not self.wait(lambda: self.display or self.process.poll() is not None, start_timeout):
            raise RuntimeError("the panel did not start within %d s:\n%s" % (start_timeout, self.output()))
        if self.process.poll() is not None and not self.display:
            raise RuntimeError("the panel ended (exit %s):\n%s" % (self.process.returncode, self.output()))

    def _read(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.changed:
                self.lines.append(line)
                m = re.search(r"panel at (http://\S+)", line)
                if m:
                    self.url = m.group(1)
                m = re.search(r"on virtual display (:\d+)", line)
                if m:
                    self.display = m.group(1)
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def wait(self, condition, timeout):
        return wait_on(self.changed, condition, timeout)

    def output(self):
        with self.changed:
            return "\n".join(self.lines)

    def port(self):
        return int(re.match(r"http://[^/]+:(\d+)/", self.url).group(1))

    def token(self):
        return re.search(r"token=([^&\s]+)", self.url).group(1)

    def base(self):
        return re.match(r"(http://[^/]+/)", self.url).group(1)

    def pid(self):
        """The panel's server: the script execs its python."""
        return self.process.pid

    def end(self, timeout=60):
        """Waits for the panel to end (after a Quit or a signal); its exit status or None."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        """Ends a panel a failed check left going, the orderly way first."""
        if self.process.poll() is None:
            self.process.send_signal(2)
            if self.end(30) is None:
                self.process.kill()
                self.process.wait()


class Probe:
    """The viewer's window as a probe of one's own reads it, beside the panel's: what the test
    checks is the real window, not what the panel says of it. interval: its read period (ms)."""

    def __init__(self, bin_dir, prefix, display, interval=None):
        env = dict(os.environ, WINEPREFIX=prefix, DISPLAY=display)
        env.setdefault("WINEDEBUG", "-all")
        env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
        args = ["wine", "vantrelix-probe.exe"] + (["--interval", str(interval)] if interval else [])
        self.process = subprocess.Popen(args, cwd=bin_dir, env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        self.frame = None
        self.seen = 0.0             # when the last frame was read (time.monotonic())
        self.changed = threading.Condition()
        self.on_frame = None        # called (frame, time read) on the reader's thread
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        lines = (raw.decode("utf-8", "replace") for raw in self.process.stdout)
        for frame in parse_frames(lines):
            now = time.monotonic()
            with self.changed:
                self.frame, self.seen = frame, now
                if self.on_frame is not None:
                    self.on_frame(frame, now)
                self.changed.notify_all()

    def rows(self):
        f = self.frame
        if f is None or f.dialog is None:
            return {}
        return dict((label, text) for _cid, label, text in f.rows)

    def wait(self, condition, timeout):
        return wait_on(self.changed, condition, timeout)

    def stop(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write(b"quit\n")
                self.process.stdin.flush()
            except (BrokenPipeError, OSError):
                pass
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def stop_all(*started):
    """Ends what a case or the bench started (a Browser, Probe or PanelRun), in the order given;
    None stands for one that never started."""
    for part in started:
        if part is not None:
            part.stop()


class PageSocket:
    """The page's WebSocket to a panel, spoken over a plain socket as a browser speaks it (masked
    frames from the page, the panel's unmasked): reading all it is sent on a thread, counting the
    states and pictures; or, with stalled, reading nothing after the handshake, with a receive
    buffer as small as the system makes one (a laptop asleep, a stalled tunnel)."""

    def __init__(self, port, token, stalled=False, timeout=20):
        import socket
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if stalled:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        self.sock.sendall(("GET /ws?token=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: http://127.0.0.1:%d\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" % (token, port, port)).encode())
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 4096:
            chunk = self.sock.recv(1)
            if not chunk:
                break
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            self.sock.close()
            raise RuntimeError("the page's WebSocket was answered %r" % head[:80])
        self.states = self.pictures = self.received = 0
        self.state = None           # the last state
        self.ended = False
        self.changed = threading.Condition()
        self.sending = threading.Lock()
        if not stalled:
            self.sock.settimeout(None)
            threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buffered = b""
        try:
            while True:
                while len(buffered) < 2 or len(buffered) < frame_length(buffered):
                    chunk = self.sock.recv(1 << 16)
                    if not chunk:
                        return
                    buffered += chunk
                    self.received += len(chunk)
                n = frame_length(buffered)
                frame, buffered = buffered[:n], buffered[n:]
                opcode = frame[0] & 0x0F
                if opcode == 9:
                    # The panel's heartbeat: a page answers it, or is taken for gone.
                    self.send(frame[frame_length(frame[:10], head=True):], opcode=0xA)
                    continue
                with self.changed:
                    data = json.loads(frame[frame_length(frame[:10], head=True):]) if opcode == 1 else None
                    if data is not None and data.get("type") == "state":
                        self.states += 1
                        self.state = data
                    elif opcode == 2:
                        self.pictures += 1
                    elif opcode == 8:
                        return
                    self.changed.notify_all()
        except OSError:
            return
        finally:
            with self.changed:
                self.ended = True
                self.changed.notify_all()

    def send(self, text, opcode=1):
        """One frame (a text's, or opcode's with text's bytes), masked as a page's."""
        data = text.encode() if isinstance(text, str) else text
        mask = os.urandom(4)
        if len(data) < 126:
            head = bytes([0x80 | opcode, 0x80 | len(data)])
        else:
            head = bytes([0x80 | opcode, 0x80 | 126]) + len(data).to_bytes(2, "big")
        with self.sending:
            self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def wait(self, condition, timeout):
        return wait_on(self.changed, condition, timeout)

    def close(self):
        self.sock.close()

    stop = close


def frame_length(data, head=False):
    """The whole length of the (unmasked) WebSocket frame data begins with (head: of its head
    only); more than data holds while its length has not all come."""
    n = data[1] & 0x7F
    if n == 126:
        return 4 + (0 if head else int.from_bytes(data[2:4], "big")) if len(data) >= 4 else 1 << 62
    if n == 127:
        return 10 + (0 if head else int.from_bytes(data[2:10], "big")) if len(data) >= 10 else 1 << 62
    return 2 + (0 if head else n)
