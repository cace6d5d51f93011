"""Scenario files as run, shot and watch play them, and the recordings their `trace` lines
name, as the service in the wine prefix opens them."""

import os
import re
import subprocess

from .common import SessionError, shown_path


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
