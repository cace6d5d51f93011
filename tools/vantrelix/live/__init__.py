"""A real phone drives the simulated handset live: phyphox's remote access, polled, and Sensor
Logger's HTTP Push, listened for. The samples the phone gives go to the service as soon as they
come, those of one answer or message on one line, `sample T X Y Z [T X Y Z ...]`
(handset/README.md): T in seconds from the feed's first sample, never going back, X Y Z milli-g in
the handset's direction (the phone's force felt, negated), so that the tracker's low-pass and dwell
run in the phone's own time.

The API, for run, watch and the mirror (through LiveThread) and for any aiohttp event loop (the
browser panel's):

    source = PhyphoxSource(url, send, save=None, flush=None)
    source = ListenSource(port, send, host=None, save=None, flush=None)
    source = make_source(phone, send, save=None, flush=None)   # ("phyphox", URL), ("listen", "[ADDR:]PORT")
    await source.start()     # LiveError (one line, for the user) if it cannot start: a bad URL or
                             # port, the port taken, the phone's experiment not one with gravity,
                             # the save file not writable. A phone not answering yet is no error:
                             # the source retries every second and says so.
    source.status()          # one line in words: the source, samples a second, the newest
                             # sample's age, what was dropped, and a pause, loss or retry
    source.stats()           # the same as a dict (samples, rate, age_ms, dropped, state, ...)
    source.listening         # ListenSource: the addresses the phone can be pointed at
    await source.stop()      # stops polling or listening, sends `sample end` (the handset rests
                             # in the last sample), closes the save file

send(line) is called with one command line, without its line end: by ListenSource on the event
loop's thread, by PhyphoxSource on its poll's own thread (a blocking request there costs a fraction
of one through the event loop), so it must be safe to call from another thread (a Session's send
is), and it should not block for long (a write to the service's pipe). An exception from it is
counted and shown in the status, never raised into the feed. An answer's or a message's samples go
in one `sample` line (at most LINE_SAMPLES a line), so that the service reads and answers one line
for the lot, not one a sample. flush(), when given, is called once the lines of one answer or
message have been sent: a send that only buffers them then costs the service one wake-up.

save names a CSV file written with every sample as it was applied, in phyphox's export format
(`"Time (s)","Acceleration x (m/s^2)",...`, the phone's m/s^2), so `trace FILE` plays the session
back to the same readings and orientation.

LiveThread(source) runs a source on an event loop of its own thread, for the tools that have none:
.start() (raises LiveError), .status(), .stats(), .stop(). session_source(phone, session, save)
makes a source that sends to a tools Session (vantrelix_session.py), buffered a batch at a time.
"""

import asyncio
import threading

from .sink import (CSV_HEADER, LINE_SAMPLES, MAX_VALUE, STANDARD_GRAVITY, TO_MILLI_G, Feed,  # noqa: F401
                   LiveError, Timeline, csv_number, number, parse_json)
from .net import parse_listen, this_machines_addresses  # noqa: F401
from .phyphox_http import NoAnswer, PhoneHTTP  # noqa: F401
from .phyphox import PhyphoxSource, accelerometer_buffers, check_phyphox_url  # noqa: F401
from .sensor_logger import BadMessage, ListenSource, sensor_samples  # noqa: F401
from .sensorserver import SensorServerSource, check_sensorserver_url  # noqa: F401


def check_phone(phyphox=None, listen=None, sensorserver=None):
    """The phone a command line names, checked: ("phyphox", URL), ("listen", "[ADDR:]PORT"),
    ("sensorserver", URL) or None; LiveError for a bad one."""
    if sensorserver:
        check_sensorserver_url(sensorserver)
        return ("sensorserver", sensorserver)
    if phyphox:
        check_phyphox_url(phyphox)
        return ("phyphox", phyphox)
    if listen:
        parse_listen(listen)
        return ("listen", listen)
    return None



def make_source(phone, send, save=None, flush=None, invert=False):
    """A source from ("phyphox", URL), ("listen", "[ADDR:]PORT") or ("sensorserver", URL);
    LiveError for a bad one. invert: the phone's three axes negated."""
    kind, arg = phone
    if kind == "phyphox":
        return PhyphoxSource(arg, send, save, flush, invert=invert)
    if kind == "listen":
        host, port = parse_listen(arg)
        return ListenSource(port, send, host, save, flush, invert=invert)
    if kind == "sensorserver":
        return SensorServerSource(arg, send, save, flush, invert=invert)
    raise LiveError("no live source '%s' (phyphox URL, listen [ADDR:]PORT or sensorserver URL)" % kind)


def session_source(phone, session, save=None, invert=False):
    """A source feeding a Session's service: each batch's lines in one write."""
    return make_source(phone, lambda line: session.send(line, keep_answer=False, flush=False),
                       save, session.flush_input, invert=invert)


class LiveThread:
    """A source on an event loop of its own thread."""

    def __init__(self, source):
        self.source = source
        self.loop = None
        self.thread = None
        self.started = threading.Event()
        self.error = None

    def start(self, timeout=15):
        self.thread = threading.Thread(target=self._run, name="live", daemon=True)
        self.thread.start()
        if not self.started.wait(timeout):
            raise LiveError("the live feed did not start within %d s" % timeout)
        if self.error is not None:
            self.thread.join(5)
            raise self.error

    def _run(self):
        loop = asyncio.new_event_loop()
        self.loop = loop
        asyncio.set_event_loop(loop)
        try:
            loop.run_until_complete(self.source.start())
        except LiveError as e:
            self.error = e
        except Exception as e:  # a start that failed otherwise is the same for the user
            self.error = LiveError("the live feed could not start: %s" % (e or type(e).__name__))
        self.started.set()
        if self.error is None:
            loop.run_forever()
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()

    def status(self):
        return self.source.status()

    def stats(self):
        return self.source.stats()

    def stop(self, timeout=10):
        if self.loop is None or self.thread is None or not self.thread.is_alive():
            return
        future = asyncio.run_coroutine_threadsafe(self.source.stop(), self.loop)
        try:
            future.result(timeout)
        except Exception:
            pass
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(timeout)
