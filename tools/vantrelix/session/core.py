"""Session: one run of the viewer with the simulated handset in a wine prefix, on one X display,
made of what it supervises (the display, the service, the viewer, the probe), the service
channel of the service's current run, and the probe's frames; its end a series of named steps,
each safe whatever the ones before it managed."""

import fcntl
import os
import re
import signal
import subprocess
import threading
import time

from .. import shared_files
from .channel import ServiceChannel, start_state_error
from .closing import Closing
from .common import PrefixBusy, SessionError, shown_path, wait_on
from .frames import Frame, parse_frames
from .processes import Xvfb, end_process, wait_process
from .scenario import ScenarioError, windows_path

NOTES_KEPT = 20


class ProbeFrames:
    """What the probe reads of the viewer's windows: the latest Frame, and each one handed to
    on_frame and the listeners as it comes (on the reader's thread with the session's lock
    held, so they must be quick and never wait)."""

    def __init__(self, changed):
        self.changed = changed
        self.latest = Frame()
        self.on_frame = None         # the tool's own: one that needs every frame, not only the latest
        self.listeners = []          # others' (a recording's log)
        self.ended = False

    def read(self, stream):
        lines = (raw.decode("utf-8", "replace") for raw in stream)
        for frame in parse_frames(lines):
            with self.changed:
                self.latest = frame
                if self.on_frame is not None:
                    self.on_frame(frame)
                for listener in self.listeners:
                    listener(frame)
                self.changed.notify_all()
        with self.changed:
            self.ended = True
            self.changed.notify_all()


def channel_field(name, doc):
    """A field of the current service channel, as the session's own (read only)."""
    return property(lambda self: getattr(self.channel, name), doc=doc)


class Session:
    """The service, the viewer and the probe in one wine prefix, on one X display."""

    def __init__(self, bin_dir, prefix, log_dir, display=None, xvfb_base=90):
        self.bin_dir = bin_dir
        self.prefix = prefix
        self.log_dir = log_dir
        self.display = display
        self.xvfb = None if display else Xvfb(xvfb_base, self.log("xvfb"),
                                              dict(os.environ, WINEPREFIX=prefix))
        self.viewer = self.probe = None
        self.lock_file = None
        self.changed = threading.Condition()
        self.channel = ServiceChannel(changed=self.changed)
        self.service_starts = 0      # services started in this session
        self.probe_frames = ProbeFrames(self.changed)
        # The service's messages other than its refusals, over all its runs: (count, text).
        self.service_notes = []
        self.notes_seen = 0          # how many notes have come, for telling a new one
        self.shared_changed = None   # set by stop: what changed of the files the prefix shares
                                     # with its base, if anything did
        # Nothing is written anywhere until the prefix is ours (see lock): a session refused
        # beside a running one leaves that one's logs alone.
        self.journal = None
        self.early_notes = ["session in %s" % prefix]

    # What the service's current run has said (see ServiceChannel); its answers are taken with
    # take_answer() or answer(), once each.
    syncs = channel_field("syncs", "the syncs answered")
    handset_state = channel_field("state", "the service's last state line")
    trace_time = channel_field("trace_time", "(at, total) of the last trace report")
    trace_time_seen = channel_field("trace_time_seen", "when it was read")
    trace_ends = channel_field("trace_ends", "playing traces that have stopped")
    trace_error = channel_field("trace_error", "why the last trace stopped early")
    sent = channel_field("sent", "lines written to the service")
    service_ended = channel_field("ended", "the service's output has ended")
    service_errors_read = channel_field("errors_read", "its error stream has ended")
    service = channel_field("process", "the service's process, or None")
    last_answered = channel_field("last_answered", "the last line the service has answered")

    @property
    def frame(self):
        return self.probe_frames.latest

    @property
    def probe_ended(self):
        return self.probe_frames.ended

    @property
    def on_frame(self):
        return self.probe_frames.on_frame

    @on_frame.setter
    def on_frame(self, callback):
        self.probe_frames.on_frame = callback

    def add_frame_listener(self, listener):
        with self.changed:
            self.probe_frames.listeners.append(listener)

    def remove_frame_listener(self, listener):
        with self.changed:
            if listener in self.probe_frames.listeners:
                self.probe_frames.listeners.remove(listener)

    def log(self, name):
        return os.path.join(self.log_dir, name + ".log")

    def note(self, text):
        if self.journal is None:
            self.early_notes.append(text)
            return
        self.journal.write("%s %s\n" % (time.strftime("%H:%M:%S"), text))
        self.journal.flush()

    def service_note(self, text):
        # On a reader's thread, with the session's lock held.
        self.notes_seen += 1
        self.service_notes.append((self.notes_seen, text))
        del self.service_notes[:-NOTES_KEPT]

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
        threading.Thread(target=self.probe_frames.read, args=(self.probe.stdout,), daemon=True).start()
        self.note("service %d, viewer %d, probe %d" % (self.service.pid, self.viewer.pid, self.probe.pid))

    def start_service(self, demo, timeout=60, start_state=()):
        """Starts the simulated handset's service (again, once an earlier one has ended) on a
        channel of its own, and waits for its ready."""
        if self.service_running():
            raise SessionError("the simulated handset's service is running")
        old = self.channel
        if old.process is not None and old.process.poll() is None:
            # Its output has closed, so it is on its way out.
            end_process(old.process, 5)
        args = ["gsensor-service.exe", "--ack"] + (["--demo"] if demo else [])
        for _where, state in start_state:
            args += ["--start-state", state]
        notes_before = self.notes_seen
        with old.send_lock:
            process = self.wine(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with self.changed:
            self.service_starts += 1
            self.channel = ServiceChannel(process, self.changed, self.service_note, self.log("service"))
        channel = self.channel
        self.wait(lambda: "ready" in channel.syncs or channel.ended, timeout)
        if "ready" not in channel.syncs:
            # What it said as it ended says why (a start state it refused, names its number).
            self.wait(lambda: channel.errors_read, 5)
            said = [text for n, text in self.service_notes if n > notes_before]
            refused = start_state_error(said, start_state)
            if refused is not None:
                raise ScenarioError("%s: %s" % refused)
            raise SessionError("the simulated handset's service did not start%s; see %s" % (
                ": " + said[-1] if said else "", shown_path(self.log("service"))))
        if self.service_starts > 1:
            self.note("service started again: %d" % process.pid)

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

    def wait(self, condition, timeout):
        return wait_on(self.changed, condition, timeout)

    # ---------------------------------------------------------------------------------------
    # Driving

    def service_running(self):
        return self.channel.running()

    def send(self, line, keep_answer=True, flush=True):
        """Writes one line to the current service (see ServiceChannel.send); its line number."""
        return self.channel.send(line, keep_answer, flush)

    def flush_input(self):
        """Sends what send(..., flush=False) has buffered."""
        self.channel.flush()

    def take_answer(self, number):
        """The current service's answer to line number, taken: see ServiceChannel.take_answer."""
        return self.channel.take_answer(number)

    def answer_held(self, number):
        return self.channel.answer_held(number)

    def answer(self, number, timeout=10):
        """Waits for the service's answer to line number: "ok", "error" (with its message) or
        None (no answer: the service ended, or the time is up)."""
        channel = self.channel
        got = []

        def answered():
            if not got:
                answer = channel.take_answer(number)
                if answer is not None:
                    got.append(answer)
            return bool(got) or channel.ended and number not in channel.acks
        self.wait(answered, timeout)
        return got[0] if got else (None, "")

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
        """Ends the session, step by step: closes the viewer (unless it has ended), notes how it
        ended, ends the service, the probe, the wine prefix's processes and the display, and
        compares the files the prefix shares with its base with their record (shared_changed
        says what changed; the tool then fails). Safe to call more than once; does nothing for
        a session that never got its prefix (the prefix is another session's)."""
        if self.lock_file is None:
            self._end_display()
            return
        try:
            self._close_viewer(close_timeout)
            self._note_viewer_end()
            self._end_service()
            self._end_probe()
        finally:
            self._end_wine()
            self._end_display()
            self._check_shared_files()
            self._release_prefix()

    def _close_viewer(self, timeout):
        """The viewer closed as its close box does, each box its closing shows (the service gone
        before it, say) answered with OK, as no one is there to answer it."""
        if not self.viewer_running():
            return
        if self.frame.dialog is not None and not self.frame.boxes:
            closing = Closing(self, on_box=lambda _hwnd, caption, text, _here: self.note(
                "the closing viewer shows a box: %s: %s; answering it" % (caption, text.replace("\n", " / "))),
                timeout=timeout)
            closing.close()
            if timeout > 0:
                self.wait(lambda: closing.step(self.frame) is not None, closing.limit)
        if self.viewer_running() and self.frame.exit_code is not None:
            # The probe saw it end a moment before the process is gone.
            wait_process(self.viewer, 2)
        if self.viewer_running():
            self.note("the viewer did not close; ending it")

    def _note_viewer_end(self):
        """Whether the viewer let go of the wheel, as the probe's view of the handset says."""
        if self.viewer is None or self.viewer_running():
            return
        self.wait(lambda: self.frame.exit_code is not None or self.probe_ended, 2)
        nav = self.frame.nav
        abnormal = self.viewer_abnormal_end()
        self.note("viewer %s; handset navigation %s" % (
            "ended abnormally: %s" % abnormal if abnormal else "exited (code 0)",
            "released" if nav is not None and not nav[0] else "still open"))

    def _end_service(self):
        if self.service_running():
            self.channel.close_input()
            wait_process(self.service, 5)

    def _end_probe(self):
        if self.probe is not None and self.probe.poll() is None:
            self.probe_command("quit")
            wait_process(self.probe, 3)

    def _end_wine(self):
        # Ends whatever wine process of this prefix is left (explorer, services, a stuck one).
        self.wineserver("-k")
        for p in (self.viewer, self.service, self.probe):
            end_process(p)

    def _end_display(self):
        if self.xvfb is not None:
            self.xvfb.stop()

    def _check_shared_files(self):
        # Once nothing runs in the prefix, while it is still ours: a write through one of its
        # links to the base (a copy /y onto a DLL) shows in its files.
        self.shared_changed = shared_files.check(self.prefix)
        if self.shared_changed:
            self.note(self.shared_changed)

    def _release_prefix(self):
        self.note("session ended")
        if self.lock_file is not None:
            self.lock_file.close()
            self.lock_file = None
        self.viewer = self.probe = None
        self.channel = ServiceChannel(changed=self.changed)

    def wineserver(self, flag):
        env = self.env()
        subprocess.run(["wineserver", flag], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if flag == "-k":
            subprocess.run(["wineserver", "-w"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
