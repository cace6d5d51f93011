"""The line protocol with one run of the simulated handset's service (handset/README.md): the
lines sent, their answers, its syncs, its state and trace reports, and its messages. A session
makes a channel anew each time it starts the service, so nothing of an earlier run's is left
to reset, and the readers of an ended run change only their own channel."""

import re
import subprocess
import threading
import time

from .common import SessionError

# The service prints a refused line's message just before its answer, on another pipe; a
# message not there by this long after the answer is not coming.
MESSAGE_WAIT_S = 1.0
# Answers nobody has taken (a line sent and never asked about) are kept up to this many, the
# oldest going first; so are syncs.
ANSWERS_KEPT = 4096
SYNCS_KEPT = 1024


def parse_trace_time(line):
    """(at, total) from the service's "trace at=12.34 total=60.00" ("total=?": None), or None."""
    fields = dict(item.split("=", 1) for item in line.split()[1:] if "=" in item)
    try:
        at = float(fields["at"])
        total = None if fields.get("total", "?") == "?" else float(fields["total"])
    except (KeyError, ValueError):
        return None
    return at, total


def kept(table, limit):
    while len(table) > limit:
        del table[next(iter(table))]


class ServiceChannel:
    """One run of the service: process (None before the first), what it has said, and send().
    changed is the session's Condition, notified with each line read; note(text) keeps one of
    its other messages; log is the file its error stream goes to."""

    def __init__(self, process=None, changed=None, note=None, log=None):
        self.process = process
        self.changed = changed or threading.Condition()
        self.note = note or (lambda text: None)
        self.send_lock = threading.Lock()
        self.acks = {}               # line number -> "ok" / "error", until taken
        self.errors = {}             # line number -> the service's message, until taken
        self.error_at = {}           # line number -> when its error answer was read
        self.syncs = {}              # the syncs it has answered (an ordered set)
        self.state = {}              # its last state line: demo, trace
        self.trace_time = None       # (at, total) of its last "trace at=S total=S": seconds of the
                                     # recording; total None when not known
        self.trace_time_seen = None  # when that report was read (time.monotonic()), for a clock
                                     # that moves on between the reports
        self.trace_ends = 0          # times a state line said a playing trace had stopped (its
                                     # end, a --to, a stop)
        self.trace_error = None      # why the trace playing last stopped early (a bad line)
        self.sent = 0                # lines written to it
        self.unkept = set()          # of those, lines whose answer nobody waits for (a live feed's)
        self.unkept_refused = 0      # how many of those it refused
        self.refused_unkept = {}     # the last of those, whose message may come after the answer
        self.last_answered = 0       # the last line it has answered (it answers in order)
        self.ended = False           # its output has ended
        self.errors_read = False     # its error stream has ended
        if process is not None:
            threading.Thread(target=self._read_answers, daemon=True).start()
            threading.Thread(target=self._read_messages, args=(log,), daemon=True).start()

    def running(self):
        return self.process is not None and self.process.poll() is None and not self.ended

    # -----------------------------------------------------------------------------------------
    # Sending

    def send(self, line, keep_answer=True, flush=True):
        """Writes one line (text, or bytes as they are); its line number (the service counts
        every line, answering only commands). Without keep_answer neither its answer nor its
        refusal is kept (a live feed sends hundreds a second); without flush the line waits in
        the pipe's buffer for flush() (a batch of them in one write)."""
        data = line if isinstance(line, bytes) else line.encode("utf-8")
        if data.endswith(b"\n"):
            data = data[:-1]
        with self.send_lock:
            if self.process is None or self.process.poll() is not None:
                raise SessionError("the simulated handset's service has ended")
            if not keep_answer:
                # Before the write: the answer may be read before the write returns.
                with self.changed:
                    self.unkept.add(self.sent + 1)
            try:
                self.process.stdin.write(data + b"\n")
                if flush:
                    self.process.stdin.flush()
            except (BrokenPipeError, ValueError):
                raise SessionError("the simulated handset's service has ended")
            self.sent += 1
            return self.sent

    def flush(self):
        """Sends what send(..., flush=False) has buffered."""
        with self.send_lock:
            if self.process is None or self.process.poll() is not None:
                raise SessionError("the simulated handset's service has ended")
            try:
                self.process.stdin.flush()
            except (BrokenPipeError, ValueError):
                raise SessionError("the simulated handset's service has ended")

    def close_input(self):
        """Says quit and closes its input: the service ends once it has read what came before."""
        try:
            self.send("quit")
            self.process.stdin.close()
        except (SessionError, BrokenPipeError, OSError, AttributeError):
            pass

    # -----------------------------------------------------------------------------------------
    # Answers

    def take_answer(self, number):
        """The answer to line number, taken (kept no more): ("ok", "") or ("error", its message,
        "" if none came); None while it has not come. An error waits for its message up to
        MESSAGE_WAIT_S after it."""
        with self.changed:
            word = self.acks.get(number)
            if word is None:
                return None
            if (word == "error" and number not in self.errors and not self.errors_read
                    and time.monotonic() - self.error_at.get(number, 0) < MESSAGE_WAIT_S):
                return None
            del self.acks[number]
            self.error_at.pop(number, None)
            return word, self.errors.pop(number, "")

    def answer_held(self, number):
        """Whether line number's answer has come and is held for its message."""
        with self.changed:
            return number in self.acks

    # -----------------------------------------------------------------------------------------
    # Readers

    def _read_answers(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace").strip()
            with self.changed:
                self._take_line(line)
                self.changed.notify_all()
        with self.changed:
            self.ended = True
            self.changed.notify_all()

    def _take_line(self, line):
        if line == "ready":
            self.syncs["ready"] = True
        elif line.startswith("sync "):
            self.syncs[line[5:]] = True
            kept(self.syncs, SYNCS_KEPT)
        elif line.startswith(("ok ", "error ")):
            word, number = line.split(" ", 1)
            if not number.isdigit():
                return
            number = int(number)
            self.last_answered = max(self.last_answered, number)
            if number in self.unkept:
                self.unkept.discard(number)
                if word == "error":
                    self.unkept_refused += 1
                    if self.errors.pop(number, None) is None:
                        self.refused_unkept[number] = True
                        kept(self.refused_unkept, ANSWERS_KEPT)
                return
            self.acks[number] = word
            if word == "error":
                self.error_at[number] = time.monotonic()
            kept(self.acks, ANSWERS_KEPT)
        elif line.startswith("trace-error "):
            self.trace_error = line[len("trace-error "):]
        elif line.startswith("state "):
            before = self.state.get("trace")
            self.state = dict(item.split("=", 1) for item in line.split()[1:] if "=" in item)
            playing = self.state.get("trace") == "playing"
            if playing and before != "playing":
                self.trace_error = None
                self.trace_time = None
            elif not playing and before == "playing":
                self.trace_ends += 1
        elif line.startswith("trace at="):
            reported = parse_trace_time(line)
            if reported is not None:
                self.trace_time, self.trace_time_seen = reported, time.monotonic()

    def _read_messages(self, log_path):
        # The service names the line of each error; its other messages are notes (a recording
        # that went wrong while playing, a wheel turn with no window to go to); wine's own notes
        # pass through to the log.
        with open(log_path, "a", encoding="utf-8") if log_path else open("/dev/null", "w") as log:
            for raw in self.process.stderr:
                line = raw.decode("utf-8", "replace").rstrip("\r\n")
                log.write(line + "\n")
                log.flush()
                module = "gsensor-service: "
                if not line.startswith(module):
                    continue
                text = line[len(module):]
                number, _, message = text[len("line "):].partition(":")
                with self.changed:
                    if text.startswith("line ") and number.isdigit():
                        # A live feed's refusal is counted with its answer.
                        if int(number) not in self.unkept and self.refused_unkept.pop(int(number), None) is None:
                            self.errors[int(number)] = message.strip()
                            kept(self.errors, ANSWERS_KEPT)
                    else:
                        self.note(text)
                    self.changed.notify_all()
        with self.changed:
            self.errors_read = True
            self.changed.notify_all()

    def end(self, timeout):
        """Waits timeout seconds for the process to end once its input is closed, then kills it."""
        if self.process is None:
            return
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def start_state_error(notes, start_state):
    """The start line a service that did not start refused, from what it said as it ended:
    (where, message), or None."""
    for text in notes:
        m = re.match(r"--start-state (\d+): (.*)$", text)
        if m and 1 <= int(m.group(1)) <= len(start_state):
            return start_state[int(m.group(1)) - 1][0], m.group(2)
    return None
