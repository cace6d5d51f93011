"""A scenario played beside the keys."""

import threading
import time

from ..session import WAIT_LINE

MAX_WAIT_MS = 86400000      # the longest wait the service takes


class Player(threading.Thread):
    """Plays a scenario beside the keys: its waits are kept here, so that the keys still reach
    the handset while it plays, and every other line goes to the service at its time through
    send_line(index), False once it could not be sent."""

    def __init__(self, scenario, send_line, start_given=True):
        super().__init__(daemon=True)
        self.scenario = scenario
        self.send_line = send_line
        # Whether the service had the scenario's start lines before the viewer started; if not,
        # they are played as they come.
        self.start_given = start_given
        self.path = scenario.path
        self.name = scenario.name
        self.lines = scenario.lines
        self.stop = threading.Event()
        self.at = 0                  # the line it is at (1-based), for the status
        self.done = False
        self.refused = []            # FILE:N of its refused lines
        self.first_refusal = None

    def run(self):
        due = time.monotonic()
        for i, raw in enumerate(self.lines):
            self.at = i + 1
            m = WAIT_LINE.match(raw)
            if m and int(m.group(1)) <= MAX_WAIT_MS:
                due += int(m.group(1)) / 1000.0
                if self.stop.wait(max(0.0, due - time.monotonic())):
                    return
                continue
            # The start lines were the service's before the viewer started.
            if raw.split(b"#", 1)[0].strip() == b"" or (self.start_given and self.scenario.is_start(i + 1)):
                continue
            if self.stop.is_set() or not self.send_line(i):
                return
        self.done = True
