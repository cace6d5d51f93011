"""One run of the viewer with the simulated handset, driven from Linux: the display, the service,
the viewer and the probe that reads the viewer's window, and their orderly end.

The terminal mirror (mirror.py) and the screenshot command (shot.py) are built on it.
"""

import collections
import fcntl
import os
import re
import signal
import subprocess
import threading
import time

from . import shared_files

# The value controls in the order the dialog shows them, with the labels the window has beside
# them (used only until the probe has read the real ones).
ROWS = [(1000, "AngleX"), (1001, "AngleY"), (1003, "TiltX"), (1004, "TiltY"), (1002, "TiltZ"),
        (1005, "Orient."), (1006, "Gesture"), (1007, "Touch")]
EVENT_ROWS = (1005, 1006, 1007)

NAV_GESTURE_AND_TOUCH = 0x30   # modes 4 and 5, as the viewer sets them once connected


class SessionError(Exception):
    pass


class PrefixBusy(SessionError):
    """Another session holds the wine prefix; nothing of it was touched."""


def shown_path(path):
    """A path as the user would type it from here: relative below the current folder."""
    rel = os.path.relpath(path)
    return path if rel.startswith("..") else rel


def unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            out.append({"n": "\n", "r": "\r", "t": "\t", "\\": "\\"}.get(text[i + 1], text[i + 1]))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


class Frame:
    """What the probe saw at one moment."""

    def __init__(self):
        self.seq = 0
        self.ms = 0
        self.dialog = None          # hwnd of the viewer's dialog
        self.pid = 0
        self.xid = 0                # its X11 window
        self.visible = False
        self.caption = ""
        self.rows = []              # (id, label, text), top to bottom
        self.boxes = []             # (hwnd, caption, text)
        self.box_xids = {}          # box hwnd -> its X11 window, or 0
        self.exit_code = None       # set once the viewer's process has ended
        self.nav = None             # (open, modes, window) of the handset's navigation session
        self.reading = None         # (tiltX, tiltY, tiltZ, angleX, angleY, orientation value) the
                                    # service publishes, once one has run in the prefix

    def text(self, control_id):
        for cid, _label, text in self.rows:
            if cid == control_id:
                return text
        return None

    def ready(self):
        """The viewer is up and connected: its dialog shows and the handset has its window."""
        return (self.dialog is not None and self.visible and not self.boxes
                and self.nav is not None and self.nav[0]
                and self.nav[1] & NAV_GESTURE_AND_TOUCH == NAV_GESTURE_AND_TOUCH
                and all(t not in ("", "Static") for cid, _l, t in self.rows if cid not in EVENT_ROWS))

    def values(self):
        return (self.caption, tuple(self.rows), tuple(b[1:] for b in self.boxes))


def parse_frames(lines):
    """Yields a Frame for each frame..end block of the probe's output."""
    frame = None
    for line in lines:
        fields = line.rstrip("\r\n").split("\t")
        kind = fields[0]
        if kind == "frame":
            frame = Frame()
            frame.seq, frame.ms = int(fields[1]), int(fields[2])
        elif frame is None:
            continue
        elif kind == "dialog":
            frame.dialog = int(fields[1], 16)
            frame.pid = int(fields[2])
            frame.xid = int(fields[3], 16)
            frame.visible = fields[4] == "1"
        elif kind == "caption":
            frame.caption = unescape(fields[1])
        elif kind == "row":
            frame.rows.append((int(fields[1]), unescape(fields[2]), unescape(fields[3])))
        elif kind == "box":
            hwnd = int(fields[1], 16)
            frame.boxes.append((hwnd, unescape(fields[2]), unescape(fields[3])))
            frame.box_xids[hwnd] = int(fields[4], 16) if len(fields) > 4 else 0
        elif kind == "exited":
            frame.exit_code = int(fields[1])
        elif kind == "nav":
            frame.nav = (fields[1] == "1", int(fields[2], 16), int(fields[3], 16))
        elif kind == "reading":
            frame.reading = tuple(int(v) for v in fields[1:7])
        elif kind == "end":
            yield frame
            frame = None


class Xvfb:
    """A virtual display of our own; the first free number from base on. env, when given, is
    the server's environment: a session starts it with its prefix named there, as every other
    process of the session, so that what a session left running is found by its prefix whatever
    display number it took (another build may take the same number once ours has gone)."""

    def __init__(self, base, log, env=None):
        self.base = base
        self.log = log
        self.env = env
        self.process = None
        self.display = None

    def start(self):
        for n in range(self.base, self.base + 40):
            if os.path.exists("/tmp/.X%d-lock" % n) or os.path.exists("/tmp/.X11-unix/X%d" % n):
                continue
            # -displayfd writes the number once the server listens; an early end of the pipe means
            # it did not start (another server took the number first).
            read_end, write_end = os.pipe()
            with open(self.log, "ab") as log:
                process = subprocess.Popen(
                    ["Xvfb", ":%d" % n, "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                     "-displayfd", str(write_end)],
                    stdin=subprocess.DEVNULL, stdout=log, stderr=log, pass_fds=(write_end,),
                    env=self.env, start_new_session=True)
            os.close(write_end)
            with os.fdopen(read_end) as pipe:
                answer = pipe.readline().strip()
            if answer == str(n):
                self.process, self.display = process, ":%d" % n
                return self.display
            process.wait()
        raise SessionError("could not start a virtual display (Xvfb); see %s" % self.log)

    def stop(self):
        if self.process is not None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process = None


def windows_path(prefix, path, env=None):
    """path as the programs in the wine prefix name it: through the prefix's Z: drive when that
    is the whole file system (as wine sets it up), else as winepath -w gives it."""
    path = os.path.abspath(path)
    if os.path.realpath(os.path.join(prefix, "dosdevices", "z:")) == "/":
        return "Z:" + path.replace("/", "\\")
    env = dict(env or os.environ, WINEPREFIX=prefix)
    result = subprocess.run(["winepath", "-w", path], env=env, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True)
    named = result.stdout.strip()
    if result.returncode != 0 or not named:
        raise SessionError("wine has no name for %s (winepath -w: %s)" % (
            path, result.stderr.strip() or "exit code %d" % result.returncode))
    return named


TRACE_LINE = re.compile(r'^(\s*trace\s+)(?:"([^"]*)"|([^\s"#]+))(.*)$', re.S)


def with_windows_trace_path(line, prefix, base_dir, env=None):
    """A `trace FILE ...` command line with FILE, a Linux path (relative to base_dir), named as
    the service in the prefix can open it; any other line as it is. Lines are text or bytes."""
    raw = line if isinstance(line, bytes) else line.encode("utf-8")
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        return line
    m = TRACE_LINE.match(text)
    if not m:
        return line
    path = m.group(2) if m.group(2) is not None else m.group(3)
    if path == "stop" and m.group(2) is None or re.match(r"^[A-Za-z]:[\\/]|^\\\\", path):
        return line
    full = os.path.join(base_dir, os.path.expanduser(path))
    if not os.path.exists(full):
        return line      # the service says what is wrong with it
    try:
        named = windows_path(prefix, full, env)
    except SessionError:
        return line
    converted = '%s"%s"%s' % (m.group(1), named, m.group(4))
    return converted.encode("utf-8") if isinstance(line, bytes) else converted


class ScenarioError(SessionError):
    """A scenario that cannot be played as it is: says the file and line."""


START_LINE = re.compile(rb"^\s*start(?:\s+(.*?))?\s*$", re.S)


class Scenario:
    """A scenario file as run, shot and watch play it: its lines as bytes, numbered as an editor
    numbers them; the `start` lines it begins with, which set the handset before the viewer
    starts (the service's --start-state); each `trace FILE` named from the scenario's folder.
    Whatever is wrong with it that can be seen without playing it is a ScenarioError at once,
    before anything starts or waits."""

    def __init__(self, path, name=None):
        self.path = path
        self.name = name or shown_path(path)     # as messages name it
        self.folder = os.path.dirname(os.path.abspath(path))
        try:
            self.lines = scenario_lines(path)
        except OSError as e:
            raise ScenarioError("cannot read the scenario %s: %s" % (self.name, e.strerror))
        self.start = []              # (line number, the state command)
        commands = 0
        for number, raw in enumerate(self.lines, 1):
            words = raw.split(b"#", 1)[0].split()
            if not words:
                continue
            m = START_LINE.match(raw)
            if words[0] == b"start" and m:
                if commands:
                    raise ScenarioError("%s: a start line sets the handset before the viewer starts, so the "
                                        "start lines come first" % self.where(number))
                try:
                    state = (m.group(1) or b"").decode("utf-8")
                except UnicodeDecodeError:
                    raise ScenarioError("%s: not UTF-8 text" % self.where(number))
                self.start.append((number, state))
                continue
            commands += 1
            self._check_trace(number, raw)

    def where(self, number):
        return "%s:%d" % (self.name, number)

    def is_start(self, number):
        return any(n == number for n, _state in self.start)

    def _check_trace(self, number, raw):
        try:
            m = TRACE_LINE.match(raw.decode("utf-8"))
        except UnicodeDecodeError:
            return          # the service refuses it by its line
        if not m:
            return
        path = m.group(2) if m.group(2) is not None else m.group(3)
        if (path == "stop" and m.group(2) is None) or re.match(r"^[A-Za-z]:[\\/]|^\\\\", path):
            return
        full = os.path.join(self.folder, os.path.expanduser(path))
        if not os.path.isfile(full):
            raise ScenarioError("%s: no recording %s (the path is taken from the scenario's folder, %s)" % (
                self.where(number), path, shown_path(self.folder)))

    def start_state(self):
        """The start lines, as the session starts the service with them: (where, command)."""
        return [(self.where(number), state) for number, state in self.start]

    def played(self, index, prefix, env=None, start_given=True):
        """Line index (from 0) as it goes to the service: a start line as a blank one when the
        service had it before the viewer started (the line numbers stay the file's), else as it
        is (the service applies it then); a trace's file named as the service in the prefix
        opens it."""
        if start_given and self.is_start(index + 1):
            return b""
        return with_windows_trace_path(self.lines[index], prefix, self.folder, env)

    def wait_s(self):
        return scenario_wait_s(self.lines)


WAIT_LINE = re.compile(rb"\s*wait\s+(\d+)\s*(#.*)?$")


def scenario_wait_s(lines):
    """The time a scenario's waits take, so that a long scenario is given its due."""
    total = 0
    for line in lines:
        m = WAIT_LINE.match(line)
        if m:
            total += int(m.group(1))
    return total / 1000.0


def scenario_lines(path):
    """A scenario's lines as bytes, numbered as an editor numbers them: only LF ends a line (a
    form feed or a Ctrl-Z is a byte of its line, for the service to refuse by its number), and a
    UTF-8 byte-order mark is no part of the first. Raises OSError when the file cannot be read."""
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    return lines


# A watch log (./vantrelix watch --csv, and what R in the mirror saw while it recorded): the time
# in seconds, then the rows by the names the window gives them.
CSV_HEADER = ["time"] + [label for _cid, label in ROWS]


def csv_row(seconds, frame):
    texts = dict((cid, text) for cid, _label, text in frame.rows)
    return ["%.3f" % seconds] + [texts.get(cid, "") for cid, _l in ROWS]


def parse_trace_time(line):
    """(at, total) from the service's "trace at=12.34 total=60.00" ("total=?": None), or None."""
    fields = dict(item.split("=", 1) for item in line.split()[1:] if "=" in item)
    try:
        at = float(fields["at"])
        total = None if fields.get("total", "?") == "?" else float(fields["total"])
    except (KeyError, ValueError):
        return None
    return at, total


def cut(text, limit=200):
    """text, or its first limit characters and how long it was."""
    return text if len(text) <= limit else "%s... (%d characters)" % (text[:limit], len(text))


def wait_on(changed, condition, timeout):
    """Waits, holding the Condition changed, until condition() holds (True) or timeout seconds
    pass (False); whoever changes what condition reads notifies changed."""
    deadline = time.monotonic() + timeout
    with changed:
        while not condition():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            changed.wait(min(left, 0.5))
        return True


class Session:
    """The service, the viewer and the probe in one wine prefix, on one X display."""

    def __init__(self, bin_dir, prefix, log_dir, display=None, xvfb_base=90):
        self.bin_dir = bin_dir
        self.prefix = prefix
        self.log_dir = log_dir
        self.display = display
        self.xvfb = None if display else Xvfb(xvfb_base, self.log("xvfb"),
                                              dict(os.environ, WINEPREFIX=prefix))
        self.service = self.viewer = self.probe = None
        self.lock_file = None
        self.frame = Frame()
        self.changed = threading.Condition()
        self.send_lock = threading.Lock()
        self.acks = {}               # service line number -> "ok" / "error"
        self.syncs = set()
        self.service_errors = {}     # line number -> the service's message
        self.service_notes = collections.deque(maxlen=20)   # (count, text): its other messages
        self.notes_seen = 0          # how many notes have come, for telling a new one
        self.handset_state = {}      # the service's last state line: demo, trace
        self.trace_time = None       # (at, total) of the service's last "trace at=S total=S":
                                     # seconds of the recording; total None when not known
        self.trace_time_seen = None  # when that report was read (time.monotonic()), for a clock
                                     # that moves on between the reports
        self.trace_ends = 0          # times a state line said a playing trace had stopped (its
                                     # end, a --to, a stop)
        self.trace_error = None      # why the trace playing last stopped early (a bad line)
        self.service_errors_read = False   # the service's error stream has ended
        # Called with each frame the probe reads, on the reader's thread with the session's lock
        # held (so it must be quick and never wait): for a tool that needs every frame, not
        # only the latest.
        self.on_frame = None
        self.sent = 0                # lines written to the service
        self.unkept = set()          # of those, lines whose ok nobody waits for (a live feed's)
        self.service_ended = False
        self.service_starts = 0      # services started in this session; readers of an earlier
                                     # one change nothing
        self.probe_ended = False
        self.shared_changed = None   # set by stop: what changed of the files the prefix shares
                                     # with its base, if anything did
        # Nothing is written anywhere until the prefix is ours (see lock): a session refused
        # beside a running one leaves that one's logs alone.
        self.journal = None
        self.early_notes = ["session in %s" % prefix]

    def log(self, name):
        return os.path.join(self.log_dir, name + ".log")

    def note(self, text):
        if self.journal is None:
            self.early_notes.append(text)
            return
        self.journal.write("%s %s\n" % (time.strftime("%H:%M:%S"), text))
        self.journal.flush()

    # ---------------------------------------------------------------------------------------
    # Start

    def lock(self):
        """One session at a time in a prefix: the viewer allows one copy, the service one too.
        The lock file is opened without truncating it: a refused session changes nothing."""
        if not os.path.isdir(self.prefix):
            raise SessionError("no wine prefix %s" % shown_path(self.prefix))
        self.lock_file = open(os.path.join(self.prefix, "vantrelix-session.lock"), "a")
        try:
            fcntl.flock(self.lock_file, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            self.lock_file.close()
            self.lock_file = None
            raise PrefixBusy("another run holds the wine prefix %s; quit it first" % shown_path(self.prefix))
        os.makedirs(self.log_dir, exist_ok=True)
        self.journal = open(self.log("session"), "a", encoding="utf-8")
        for text in self.early_notes:
            self.note(text)
        self.early_notes = []

    def env(self):
        env = dict(os.environ)
        env["WINEPREFIX"] = self.prefix
        env["DISPLAY"] = self.display
        env.setdefault("WINEDEBUG", "-all")
        env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
        return env

    def wine(self, args, log=None, **kwargs):
        # Each in a session of its own: the terminal's Ctrl-C reaches only the tool, which ends
        # the others in order.
        if log is not None:
            kwargs["stderr"] = open(self.log(log), "ab")
        return subprocess.Popen(["wine"] + args, cwd=self.bin_dir, env=self.env(),
                                start_new_session=True, **kwargs)

    def start(self, demo=True, timeout=60, start_state=()):
        """start_state: (where, command) of the states the handset is in before the viewer
        starts (a scenario's start lines)."""
        self.lock()
        if self.xvfb is not None:
            self.display = self.xvfb.start()
        self.note("display %s" % self.display)
        # Whatever an earlier session that was killed left in the prefix goes first.
        self.wineserver("-k")
        self.start_service(demo, timeout, start_state)
        self.viewer = self.wine(["vantrelix.exe"], "viewer", stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL)
        self.probe = self.wine(["vantrelix-probe.exe"], "probe", stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE)
        threading.Thread(target=self._read_probe, daemon=True).start()
        self.note("service %d, viewer %d, probe %d" % (self.service.pid, self.viewer.pid, self.probe.pid))

    def start_service(self, demo, timeout=60, start_state=()):
        """Starts the simulated handset's service (again, once an earlier one has ended) and
        waits for its ready."""
        if self.service_running():
            raise SessionError("the simulated handset's service is running")
        if self.service is not None and self.service.poll() is None:
            # Its output has closed, so it is on its way out.
            self._wait_process(self.service, 5)
            if self.service.poll() is None:
                self.service.kill()
                self.service.wait()
        args = ["gsensor-service.exe", "--ack"] + (["--demo"] if demo else [])
        for _where, state in start_state:
            args += ["--start-state", state]
        with self.changed:
            self.service_starts += 1
            start = self.service_starts
            self.acks, self.syncs, self.service_errors = {}, set(), {}
            self.unkept = set()
            self.handset_state = {}
            self.trace_error = None
            self.trace_time = None
            self.sent = 0
            self.service_ended = False
            self.service_errors_read = False
            notes_before = self.notes_seen
        with self.send_lock:
            self.service = self.wine(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        threading.Thread(target=self._read_service, args=(self.service, start), daemon=True).start()
        threading.Thread(target=self._read_service_errors, args=(self.service, start), daemon=True).start()
        self.wait(lambda: "ready" in self.syncs or self.service_ended, timeout)
        if "ready" not in self.syncs:
            # What it said as it ended says why (a start state it refused, names its number).
            self.wait(lambda: self.service_errors_read, 5)
            said = [text for n, text in self.service_notes if n > notes_before]
            for text in said:
                m = re.match(r"--start-state (\d+): (.*)$", text)
                if m and 1 <= int(m.group(1)) <= len(start_state):
                    raise ScenarioError("%s: %s" % (start_state[int(m.group(1)) - 1][0], m.group(2)))
            raise SessionError("the simulated handset's service did not start%s; see %s" % (
                ": " + said[-1] if said else "", shown_path(self.log("service"))))
        if start > 1:
            self.note("service started again: %d" % self.service.pid)

    def wait_ready(self, timeout=60):
        """Waits until the viewer shows its dialog connected to the handset; a message box or
        the viewer's end instead is an error. The time is that of a first start in a prefix on a
        loaded machine (30 s was once too short)."""
        self.wait(lambda: self.frame.ready() or self.frame.boxes or self.frame.exit_code is not None
                  or self.probe_ended, timeout)
        f = self.frame
        if f.ready():
            return f
        if f.boxes:
            raise SessionError("the viewer shows a box: %s: %s" % (f.boxes[0][1], f.boxes[0][2].replace("\n", " / ")))
        if f.exit_code is not None:
            raise SessionError("the viewer ended (exit code %d)" % f.exit_code)
        raise SessionError("the viewer's window did not come up within %d s; see %s" % (timeout, self.log_dir))

    # ---------------------------------------------------------------------------------------
    # Readers

    def _read_service(self, process, start):
        for raw in process.stdout:
            line = raw.decode("utf-8", "replace").strip()
            with self.changed:
                if start != self.service_starts:
                    continue
                if line == "ready":
                    self.syncs.add("ready")
                elif line.startswith("sync "):
                    self.syncs.add(line[5:])
                elif line.startswith(("ok ", "error ")):
                    word, number = line.split(" ", 1)
                    if number.isdigit():
                        if word == "ok" and int(number) in self.unkept:
                            self.unkept.discard(int(number))
                        else:
                            self.acks[int(number)] = word
                elif line.startswith("trace-error "):
                    self.trace_error = line[len("trace-error "):]
                elif line.startswith("state "):
                    before = self.handset_state.get("trace")
                    self.handset_state = dict(item.split("=", 1) for item in line.split()[1:] if "=" in item)
                    playing = self.handset_state.get("trace") == "playing"
                    if playing and before != "playing":
                        self.trace_error = None
                        self.trace_time = None
                    elif not playing and before == "playing":
                        self.trace_ends += 1
                elif line.startswith("trace at="):
                    reported = parse_trace_time(line)
                    if reported is not None:
                        self.trace_time, self.trace_time_seen = reported, time.monotonic()
                self.changed.notify_all()
        with self.changed:
            if start == self.service_starts:
                self.service_ended = True
            self.changed.notify_all()

    def _read_service_errors(self, process, start):
        # The service names the line of each error; its other messages are kept as notes
        # (a recording that went wrong while playing, a wheel turn with no window to go to);
        # wine's own notes pass through to the log.
        with open(self.log("service"), "a", encoding="utf-8") as log:
            for raw in process.stderr:
                line = raw.decode("utf-8", "replace").rstrip("\r\n")
                log.write(line + "\n")
                log.flush()
                module = "gsensor-service: "
                if not line.startswith(module):
                    continue
                text = line[len(module):]
                number, _, message = text[len("line "):].partition(":")
                with self.changed:
                    if start != self.service_starts:
                        continue
                    if text.startswith("line ") and number.isdigit():
                        self.service_errors[int(number)] = message.strip()
                    else:
                        self.notes_seen += 1
                        self.service_notes.append((self.notes_seen, text))
                    self.changed.notify_all()
        with self.changed:
            if start == self.service_starts:
                self.service_errors_read = True
            self.changed.notify_all()

    def _read_probe(self):
        lines = (raw.decode("utf-8", "replace") for raw in self.probe.stdout)
        for frame in parse_frames(lines):
            with self.changed:
                self.frame = frame
                if self.on_frame is not None:
                    self.on_frame(frame)
                self.changed.notify_all()
        with self.changed:
            self.probe_ended = True
            self.changed.notify_all()

    def wait(self, condition, timeout):
        return wait_on(self.changed, condition, timeout)

    # ---------------------------------------------------------------------------------------
    # Driving

    def service_running(self):
        return self.service is not None and self.service.poll() is None and not self.service_ended

    def send(self, line, keep_answer=True, flush=True):
        """Writes one line (text, or bytes as they are) to the service; returns its line number
        (the service counts every line, answering only commands). Without keep_answer its ok is
        not kept (a live feed sends hundreds a second), only an error; without flush the line
        waits in the pipe's buffer for flush_input (a batch of them in one write)."""
        data = line if isinstance(line, bytes) else line.encode("utf-8")
        if data.endswith(b"\n"):
            data = data[:-1]
        with self.send_lock:
            if self.service is None or self.service.poll() is not None:
                raise SessionError("the simulated handset's service has ended")
            if not keep_answer:
                # Before the write: the answer may be read before the write returns.
                with self.changed:
                    self.unkept.add(self.sent + 1)
            try:
                self.service.stdin.write(data + b"\n")
                if flush:
                    self.service.stdin.flush()
            except (BrokenPipeError, ValueError):
                raise SessionError("the simulated handset's service has ended")
            self.sent += 1
            return self.sent

    def flush_input(self):
        """Sends what send(..., flush=False) has buffered."""
        with self.send_lock:
            if self.service is None or self.service.poll() is not None:
                raise SessionError("the simulated handset's service has ended")
            try:
                self.service.stdin.flush()
            except (BrokenPipeError, ValueError):
                raise SessionError("the simulated handset's service has ended")

    def answer(self, number, timeout=10):
        """The service's answer to line number: "ok", "error" (with its message) or None."""
        self.wait(lambda: number in self.acks or self.service_ended, timeout)
        word = self.acks.get(number)
        if word == "error":
            self.wait(lambda: number in self.service_errors, 2)
        return word, self.service_errors.get(number, "")

    def trace_command(self, path, options=()):
        """The service's command that plays the recording at path (a Linux path), with the
        trace options (words, or one string of them)."""
        if isinstance(options, str):
            options = options.split()
        return " ".join(['trace "%s"' % windows_path(self.prefix, path, self.env())] + list(options))

    def trace_stop_reason(self, path):
        """Why the recording at path stopped early, as the tools say it, or None: the service
        names the line of the recording that stopped it."""
        why = self.trace_error
        if why is None:
            return None
        m = re.match(r"line (\d+): (.*)$", why, re.S)
        if m:
            return "the recording %s stopped on its line %s: %s" % (shown_path(path), m.group(1), m.group(2))
        return "the recording %s stopped: %s" % (shown_path(path), why)

    def probe_command(self, command):
        try:
            self.probe.stdin.write((command + "\n").encode())
            self.probe.stdin.flush()
        except (BrokenPipeError, ValueError, AttributeError):
            pass

    def shot(self, path, xid=None):
        """Writes a PNG of the viewer's window (or of the X window xid, a box) as the X server
        has it."""
        xid = self.frame.xid if xid is None else xid
        if not xid:
            raise SessionError("the viewer has no window to take a picture of")
        env = dict(os.environ, DISPLAY=self.display)
        # The real ImageMagick; another "import" may come first on PATH.
        tool = "/usr/bin/import" if os.path.exists("/usr/bin/import") else "import"
        result = subprocess.run([tool, "-window", hex(xid), path], env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if result.returncode != 0 or not os.path.exists(path):
            raise SessionError("import failed: %s" % (result.stderr.strip() or result.returncode))
        self.note("picture %s" % path)
        return path

    # ---------------------------------------------------------------------------------------
    # End

    def viewer_running(self):
        return self.viewer is not None and self.viewer.poll() is None

    def viewer_abnormal_end(self):
        """Once the viewer has ended: None if it ended as a program does (exit code 0), else
        how it ended, e.g. "killed by signal 9 (SIGKILL)"."""
        if self.viewer is None or self.viewer.poll() is None:
            return None
        rc = self.viewer.returncode
        if rc < 0:
            try:
                name = signal.Signals(-rc).name
            except ValueError:
                name = "unknown"
            return "killed by signal %d (%s)" % (-rc, name)
        # The probe sees the whole Windows exit code, which Linux cuts to its low byte.
        code = self.frame.exit_code
        if rc != 0 or code:
            return "exit code %s" % ("0x%08X" % code if code else rc)
        return None

    def close_viewer(self):
        """Asks the viewer to close, as its close box does."""
        self.note("closing the viewer")
        self.probe_command("close")

    def wait_viewer_exit(self, timeout):
        return self.wait(lambda: not self.viewer_running() or self.frame.exit_code is not None, timeout)

    def stop(self, close_timeout=10):
        """Closes the viewer (unless it has ended), then ends the service, the probe, the wine
        prefix's processes and the display, and compares the files the prefix shares with its
        base with their record (shared_changed says what changed; the tool then fails). Safe to
        call more than once; does nothing for a session that never got its prefix (the prefix
        is another session's)."""
        if self.lock_file is None:
            if self.xvfb is not None:
                self.xvfb.stop()
            return
        try:
            if self.viewer_running():
                if self.frame.dialog is not None and not self.frame.boxes:
                    self.close_viewer()
                    self._close_answering_boxes(close_timeout)
                if self.viewer_running() and self.frame.exit_code is not None:
                    # The probe saw it end a moment before the process is gone.
                    self._wait_process(self.viewer, 2)
                if self.viewer_running():
                    self.note("the viewer did not close; ending it")
            if self.viewer is not None and not self.viewer_running():
                # The probe's view of the handset says whether the viewer let go of the wheel.
                self.wait(lambda: self.frame.exit_code is not None or self.probe_ended, 2)
                nav = self.frame.nav
                abnormal = self.viewer_abnormal_end()
                self.note("viewer %s; handset navigation %s" % (
                    "ended abnormally: %s" % abnormal if abnormal else "exited (code 0)",
                    "released" if nav is not None and not nav[0] else "still open"))
            if self.service_running():
                try:
                    self.send("quit")
                    self.service.stdin.close()
                except (SessionError, BrokenPipeError, OSError):
                    pass
                self._wait_process(self.service, 5)
            if self.probe is not None and self.probe.poll() is None:
                self.probe_command("quit")
                self._wait_process(self.probe, 3)
        finally:
            # Ends whatever wine process of this prefix is left (explorer, services, a stuck one).
            self.wineserver("-k")
            for p in (self.viewer, self.service, self.probe):
                if p is not None and p.poll() is None:
                    p.kill()
                    p.wait()
            if self.xvfb is not None:
                self.xvfb.stop()
            # Once nothing runs in the prefix, while it is still ours: a write through one of
            # its links to the base (a copy /y onto a DLL) shows in its files.
            self.shared_changed = shared_files.check(self.prefix)
            if self.shared_changed:
                self.note(self.shared_changed)
            self.note("session ended")
            if self.lock_file is not None:
                self.lock_file.close()
                self.lock_file = None
            self.viewer = self.service = self.probe = None

    def _close_answering_boxes(self, timeout):
        """Waits for the closing viewer to end; a box its closing shows (the service gone
        before it, say) is answered with OK, as no one is there to answer it."""
        deadline = time.monotonic() + timeout
        answered = set()
        while self.viewer_running() and self.frame.exit_code is None:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            self.wait(lambda: not self.viewer_running() or self.frame.exit_code is not None
                      or any(b[0] not in answered for b in self.frame.boxes), left)
            for hwnd, caption, text in self.frame.boxes:
                if hwnd not in answered:
                    answered.add(hwnd)
                    self.note("the closing viewer shows a box: %s: %s; answering it" % (
                        caption, text.replace("\n", " / ")))
                    self.probe_command("answer")

    def _wait_process(self, process, timeout):
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            pass

    def wineserver(self, flag):
        env = self.env()
        subprocess.run(["wineserver", flag], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if flag == "-k":
            subprocess.run(["wineserver", "-w"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def install_stop_signals(handler):
    """Ctrl-C, a closed terminal and a kill all end a session the same orderly way."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, handler)
