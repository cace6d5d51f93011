"""A real phone drives the simulated handset live. Each kind of source is one module and one
entry of KINDS here; the command line, the mirror's `:live NAME WHERE`, the page's typed
`live NAME WHERE` and watch all take their sources from it.

The samples a phone gives go to the service as soon as they come, those of one answer or message
on one line, `sample T X Y Z [T X Y Z ...]` (handset/README.md): T in seconds from the feed's
first sample, never going back, X Y Z milli-g in the handset's direction (the phone's force felt,
negated), so that the tracker's low-pass and dwell run in the phone's own time.

The registry:

    KINDS                    # the kinds, in the order the command line and usage lines give them
    kind(name)               # the Kind of that name; LiveError naming the kinds there are
    kind_for_option(option)  # the Kind whose command-line option that is ("--phyphox")
    Kind: name ("phyphox"), option ("--phyphox"), dest (argparse's attribute: "phyphox"),
          metavar ("URL"), help, title ("phyphox"), usage ("phyphox URL"),
          parse(text) -> where (checked; LiveError, one line for the user),
          make(where, send, save=None, flush=None, **options) -> a source
    phone_from_args(args)    # (name, where) of the one kind an argparse Namespace names, or None
    parse_command(words)     # `live ...`'s words: ("stop", None, None) or ("start", (name, where), save)
    USAGE                    # ":live phyphox URL | :live listen [ADDR:]PORT | :live stop ..."

A source (each runs on one thread or one event loop of its own, started and stopped directly):

    source = make_source((name, where), send, save=None, flush=None)
    source.start()           # LiveError if it cannot start: a bad port, the port taken, the
                             # phone's experiment not one with gravity, the save file not
                             # writable. A phone not answering yet is no error: the source
                             # retries every second and says so. It may block for a request's
                             # time (2 s): an event loop calls it in an executor.
    source.describe()        # the start line: where it listens or polls, what to point the app at
    source.status()          # one line in words: the source, samples a second, the newest
                             # sample's age, what was dropped, and a pause, loss or retry
    source.condition()       # one word for what it does: a tool says the status when it changes
    source.stats()           # the same as a dict (samples, rate, age_ms, dropped, state, ...)
    source.feed.applied      # samples applied
    source.stop()            # stops polling or listening, sends `sample end` (the handset rests
                             # in the last sample), closes the save file

send(line) is called with one command line, without its line end, from the source's own thread,
so it must be safe to call from another thread (a Session's send is) and should not block for
long (a write to the service's pipe). An exception from it is counted and shown in the status,
never raised into the feed. flush(), when given, is called once the lines of one answer or
message have been sent: a send that only buffers them then costs the service one wake-up.

save names a CSV file written with every sample as it was applied, in phyphox's export format
(`"Time (s)","Acceleration x (m/s^2)",...`, the phone's m/s^2), so `trace FILE` plays the session
back to the same readings and orientation.

A source written with asyncio runs on an OwnLoop (loop.py): a loop on a thread of its own.

session_source(phone, session, save) makes a source that sends to a tools Session, buffered a
batch at a time. LiveThread(source) is the older name of a started source's handle (.start(),
.status(), .stats(), .stop(), .source), kept for callers written before sources ran themselves.
"""
import collections
import importlib

from .errors import LiveError

# What the package gave its callers before the registry, each from the module it lives in now,
# imported when first asked for: the registry itself stays light (the command line reads it to
# build its options, and a refused command line is answered before asyncio or http.client load).
_MOVED = {
    "sink": ("CSV_HEADER", "LINE_SAMPLES", "MAX_VALUE", "STANDARD_GRAVITY", "TO_MILLI_G", "Feed",
             "Timeline", "csv_number", "number", "parse_json"),
    "net": ("parse_listen", "this_machines_addresses"),
    "loop": ("OwnLoop",),
    "phyphox_http": ("NoAnswer", "PhoneHTTP", "StdHTTP"),
    "phyphox": ("PhyphoxSource", "accelerometer_buffers", "check_phyphox_url"),
    "sensor_logger": ("BadMessage", "ListenSource", "SensorLoggerSource", "sensor_samples"),
    "sensorserver": ("SensorServerSource", "check_sensorserver_url"),
}
_WHERE = {name: module for module, names in _MOVED.items() for name in names}


def __getattr__(name):
    if name in _MOVED:
        return importlib.import_module("." + name, __name__)
    if name not in _WHERE:
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    value = getattr(importlib.import_module("." + _WHERE[name], __name__), name)
    globals()[name] = value
    return value


class Kind(collections.namedtuple("Kind", "name option metavar help title module")):
    """One kind of live source, as every front-end offers it. Its module (live/MODULE.py) gives
    check(text) -> where (LiveError: one line for the user) and make(where, send, save=None,
    flush=None, **options) -> a source; it is imported only when a kind is checked or made."""

    @property
    def dest(self):
        return self.option.lstrip("-").replace("-", "_")

    @property
    def usage(self):
        return "%s %s" % (self.name, self.metavar)

    def source_module(self):
        return importlib.import_module("." + self.module, __name__)

    def parse(self, text):
        return self.source_module().check(text)

    def make(self, where, send, save=None, flush=None, **options):
        return self.source_module().make(where, send, save, flush, **options)


KINDS = (
    Kind(name="phyphox", option="--phyphox", metavar="URL", title="phyphox", module="phyphox",
         help="a real phone drives the handset live: phyphox's \"Acceleration with g\" with "
              "\"Allow remote access\" on, at the URL the app shows (docs/live.md)"),
    Kind(name="listen", option="--listen", metavar="[ADDR:]PORT", title="Sensor Logger",
         module="sensor_logger",
         help="a real phone drives the handset live: Sensor Logger's HTTP Push to this port (a "
              "bare PORT listens on every interface: anyone on the network can reach it; "
              "127.0.0.1:PORT keeps it on this machine) (docs/live.md)"),
    Kind(name="phone-page", option="--phone-page", metavar="[ADDR:]PORT", title="phone page",
         module="phone_page",
         help="the phone's own browser, no app: a page served here over HTTPS, its address, its "
              "certificate's fingerprint and a QR code printed (a bare PORT listens on every "
              "interface: anyone on the network with the address can reach it; 127.0.0.1:PORT "
              "keeps it on this machine) (docs/live.md)"),
    Kind(name="sensorserver", option="--sensorserver", metavar="URL", title="SensorServer",
         module="sensorserver",
         help="a real phone drives the handset live: SensorServer (Android) streaming its "
              "accelerometer, at the ws://PHONE:PORT the app shows (docs/live.md)"),
)


def _names():
    return ", ".join(k.usage for k in KINDS)


def kind(name):
    for k in KINDS:
        if k.name == name:
            return k
    raise LiveError("no live source '%s' (%s)" % (name, _names()))


def kind_for_option(option):
    for k in KINDS:
        if k.option == option:
            return k
    raise LiveError("no live source's option '%s' (%s)" % (option, ", ".join(k.option for k in KINDS)))


USAGE = " | ".join([":live " + k.usage for k in KINDS] + [":live stop"]) + \
    "  (add --save FILE.csv to keep it, --invert to negate the phone's axes)"


def parse_command(words, with_options=False):
    """The words after `live` (the mirror's `:live`, the page's typed `live`): ("stop", None,
    None), or ("start", (name, where), save path or None); LiveError with the usage. With
    with_options, a fourth: the source's options the words give ({"invert": True} for --invert)."""
    words = list(words)
    options = {"invert": True} if "--invert" in words else {}
    words = [w for w in words if w != "--invert"]
    if options and not with_options:
        raise LiveError("usage: " + USAGE)
    save = None
    if len(words) >= 2 and words[-2] == "--save":
        save, words = words[-1], words[:-2]
    if words == ["stop"] and save is None and not options:
        result = ("stop", None, None)
    elif len(words) == 2:
        try:
            k = kind(words[0])
        except LiveError:
            raise LiveError("usage: " + USAGE)
        result = ("start", (k.name, k.parse(words[1])), save)
    else:
        raise LiveError("usage: " + USAGE)
    return result + (options,) if with_options else result


def phone_from_args(args):
    """(name, where) of the kind an argparse Namespace names (by each kind's dest), checked, or
    None; LiveError for a bad one or for two."""
    named = [(k, getattr(args, k.dest, None)) for k in KINDS]
    named = [(k, v) for k, v in named if v]
    if len(named) > 1:
        raise LiveError("%s exclude each other" % " and ".join(k.option for k, _ in named))
    if not named:
        return None
    k, where = named[0]
    k.parse(where)
    return (k.name, where)


def make_source(phone, send, save=None, flush=None, **options):
    """A source from (name, where), such as ("phyphox", URL) or ("listen", "[ADDR:]PORT");
    LiveError for a bad one. invert=True (--invert) goes to the kinds whose module takes it
    (TAKES_INVERT); invert=False is asked of none."""
    name, where = phone
    if not options.get("invert", True):
        del options["invert"]
    if options.get("invert"):
        check_invert(name)
    return kind(name).make(where, send, save, flush, **options)


def check_invert(name):
    """LiveError unless the kind's phone can be inverted (--invert)."""
    if not getattr(kind(name).source_module(), "TAKES_INVERT", False):
        raise LiveError("--invert goes with %s: the %s finds the phone's sign itself" % (
            ", ".join(k.option for k in KINDS if getattr(k.source_module(), "TAKES_INVERT", False)),
            kind(name).title))


def session_source(phone, session, save=None, **options):
    """A source feeding a Session's service: each batch's lines in one write."""
    source = make_source(phone, lambda line: session.send(line, keep_answer=False, flush=False),
                         save, session.flush_input, **options)
    if hasattr(source, "show_handset"):
        # The phone page shows the phone what the handset shows: the rows of the newest frame.
        def rows():
            f = session.frame
            if f is None or f.dialog is None:
                return None
            return dict((label, text) for _cid, label, text in f.rows)
        source.show_handset(rows)
    return source


class LiveThread:
    """A source's handle as the tools held it when sources ran on an event loop of this class's:
    the source now runs itself (its own thread or loop), and this passes the calls on."""

    def __init__(self, source):
        self.source = source

    def start(self, timeout=15):
        self.source.start()

    def status(self):
        return self.source.status()

    def stats(self):
        return self.source.stats()

    def stop(self, timeout=10):
        self.source.stop()
