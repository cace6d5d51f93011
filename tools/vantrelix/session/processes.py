"""The processes a session supervises beyond wine's: its virtual display, and the signals that
end it in order."""

import os
import signal
import subprocess

from .common import SessionError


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



def install_stop_signals(handler):
    """Ctrl-C, a closed terminal and a kill all end a session the same orderly way."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, handler)


def wait_process(process, timeout):
    """Whether the process ended within timeout seconds."""
    try:
        process.wait(timeout)
        return True
    except subprocess.TimeoutExpired:
        return False


def end_process(process, timeout=0):
    """Ends the process: given timeout seconds to end by itself, then killed."""
    if process is None or process.poll() is not None:
        return
    if timeout and wait_process(process, timeout):
        return
    process.kill()
    process.wait()
