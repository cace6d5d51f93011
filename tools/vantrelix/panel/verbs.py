"""The page's requests ({"do": VERB, ...} on the WebSocket), each checked against one table before
it drives the controller: a verb's fields, each of one JSON type and range, nothing else in the
request, and how often a page may ask for it. What the table refuses never reaches the controller.

parse(message text) -> (Verb, its checked fields), or raises Refused with the words for the page."""

import json
import math

from ..mirror import POSES

TOUCH_AREAS = ("left", "right", "wheel", "centre")
TRACE_UNITS = ("g", "mg", "m/s2")
TIME_UNITS = ("s", "ms")
EDGES = ([1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0])
LINE_LIMIT = 1000           # a typed command's length; the service takes longer lines, a page needs none
NAME_LIMIT = 40             # a verb's name; none is longer


class Refused(Exception):
    """A request the table does not take; its text is said to the page."""


# ---------------------------------------------------------------------------------------------
# The fields' types: each takes the JSON value and gives it checked, or raises Refused.


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def printable(text):
    """One line of text the service can be sent: no control characters, no lone surrogates (which
    JSON's \\ud800 escapes can make, and which no UTF-8 line can carry)."""
    return not any(c < " " and c != "\t" or c == "\x7f" or "\ud800" <= c <= "\udfff" for c in text)


def same(a, b):
    """Equal as JSON values are: of one type (true is not 1, 1.0 is not 1), lists item by item."""
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def one_of(*values, said):
    """One of values, of the same JSON type."""
    def check(value):
        if not any(same(value, v) for v in values):
            raise Refused(said)
        return value
    return check


def boolean(said):
    def check(value):
        if not isinstance(value, bool):
            raise Refused(said)
        return value
    return check


def gravity(value):
    if not (isinstance(value, list) and len(value) == 3
            and all(is_number(c) and abs(c) <= 32767 for c in value)):
        raise Refused("gravity takes three numbers")
    return value


def line(value):
    if not isinstance(value, str) or not value.strip():
        raise Refused("an empty command")
    value = value.strip()
    if len(value) > LINE_LIMIT or not printable(value):
        raise Refused("a command is one line of text of at most %d characters" % LINE_LIMIT)
    return value


def upload_id(value):
    if not isinstance(value, str) or len(value) > 20:
        raise Refused("no such upload")
    return value


def sequence(value):
    if type(value) is not int or not 0 <= value < 1 << 32:
        raise Refused("a picture's number is a whole number")
    return value


# The trace's options as the page's form gives them: a number typed (a string, maybe empty) or
# given, a choice, a box ticked.
OPTION_NUMBERS = {"speed": (0.01, 1000), "from": (0, 1e7), "to": (0, 1e7)}
OPTION_CHOICES = {"units": TRACE_UNITS, "time_units": TIME_UNITS}
OPTION_BOXES = ("loop", "gravity")


def trace_options(options):
    """The trace command's words and its timing from the page's choices, each checked; raises
    Refused."""
    if options is None:
        options = {}
    if not isinstance(options, dict):
        raise Refused("trace options: the options are not a set of choices")
    for name in options:
        if name not in OPTION_NUMBERS and name not in OPTION_CHOICES and name not in OPTION_BOXES:
            raise Refused("trace options: no option %s" % quoted(name))

    def number(name):
        value = options.get(name)
        if value is None or value == "":
            return None
        low, high = OPTION_NUMBERS[name]
        if isinstance(value, str) and len(value) <= 40:
            try:
                value = float(value)
            except ValueError:
                pass
        if not is_number(value):
            raise Refused("trace options: %s is not a number" % name)
        if not (low <= value <= high):
            raise Refused("trace options: %s is out of range (%g to %g)" % (name, low, high))
        return value

    def choice(name):
        value = options.get(name)
        if value is None or value == "":
            return None
        if not isinstance(value, str) or value not in OPTION_CHOICES[name]:
            raise Refused("trace options: %s must be one of %s" % (
                name.replace("_", " "), ", ".join(OPTION_CHOICES[name])))
        return value

    def box(name):
        value = options.get(name, False)
        if not isinstance(value, bool):
            raise Refused("trace options: %s is ticked or not (true or false)" % name)
        return value

    out = []
    speed, start, stop = number("speed"), number("from"), number("to")
    if speed is not None and speed != 1:
        out += ["--speed", "%g" % speed]
    if start:
        out += ["--from", "%g" % start]
    if stop is not None:
        if stop <= (start or 0):
            raise Refused("trace options: to must come after from")
        out += ["--to", "%g" % stop]
    if box("loop"):
        out.append("--loop")
    if choice("units"):
        out += ["--units", options["units"]]
    if choice("time_units"):
        out += ["--time-units", options["time_units"]]
    if box("gravity"):
        out.append("--gravity")
    return out, {"speed": speed or 1.0, "loop": box("loop")}


# ---------------------------------------------------------------------------------------------
# The table


class Field:
    def __init__(self, name, check, required=True):
        self.name, self.check, self.required = name, check, required


class Verb:
    """name; fields; run(server, fields) does it (server.controller is the controller); per_s
    and burst: how often one page may ask for it; while_quitting: taken while the panel stops."""

    def __init__(self, name, fields, run, per_s=10, burst=20, while_quitting=False):
        self.name, self.fields, self.run = name, fields, run
        self.per_s, self.burst, self.while_quitting = per_s, burst, while_quitting


def play(server, f):
    upload = server.uploads.get(f["upload"])
    if upload is None:
        raise Refused("no such upload")
    words, timing = f.get("options") or trace_options(None)
    server.playing_upload = f["upload"]
    server.controller.play_file(upload["path"], upload["name"], upload["kind"], words, timing)


VERBS = dict((v.name, v) for v in [
    Verb("pose", [Field("name", one_of(*POSES, said="no such pose"))],
         lambda s, f: s.controller.pose_named(f["name"])),
    # The model's gravity as the mouse turns it, many a second: the controller sends the newest
    # at most 20 a second.
    Verb("gravity", [Field("g", gravity)], lambda s, f: s.controller.want_gravity(f["g"]), per_s=100, burst=100),
    Verb("tilt", [Field("axis", one_of(*EDGES, said="tilt takes an edge and 1 or 10 degrees")),
                  Field("deg", one_of(1, 10, said="tilt takes an edge and 1 or 10 degrees"))],
         lambda s, f: s.controller.tilt(f["axis"], f["deg"]), per_s=30, burst=30),
    Verb("turn", [Field("deg", one_of(-5, -1, 1, 5, said="turn takes -5, -1, 1 or 5 degrees"))],
         lambda s, f: s.controller.turn(f["deg"]), per_s=30, burst=30),
    Verb("gesture", [Field("way", one_of("cw", "ccw", said="the wheel turns cw or ccw"))],
         lambda s, f: s.controller.wheel(f["way"])),
    Verb("touch", [Field("area", one_of(*TOUCH_AREAS, said="no such touch area"))],
         lambda s, f: s.controller.touch(f["area"])),
    Verb("shake", [], lambda s, f: s.controller.shake()),
    Verb("demo", [Field("on", boolean("demo takes on: true or false"), required=False)],
         lambda s, f: s.controller.set_demo(f.get("on"))),
    Verb("command", [Field("line", line)], lambda s, f: s.controller.typed(f["line"])),
    Verb("answer", [], lambda s, f: s.controller.ok(), while_quitting=True),
    Verb("record", [], lambda s, f: s.controller.record(), per_s=2, burst=4),
    Verb("play", [Field("upload", upload_id), Field("options", trace_options, required=False)], play,
         per_s=2, burst=4),
    Verb("stop", [], lambda s, f: s.controller.stop_playing(), per_s=2, burst=4),
    Verb("service", [], lambda s, f: s.controller.restart_service(), per_s=1, burst=2),
    Verb("quit", [], lambda s, f: s.controller.request_quit(), per_s=2, burst=4, while_quitting=True),
    # The page's word that it has drawn a picture, one a picture.
    Verb("shown", [Field("seq", sequence)], lambda s, f: s.shown(f["seq"]), per_s=30, burst=30,
         while_quitting=True),
])


def quoted(text, limit=NAME_LIMIT):
    """A name from the page, quoted for a message, not long, printable."""
    text = "".join(c if c >= " " and c != "\x7f" and not "\ud800" <= c <= "\udfff" else "?" for c in text[:limit])
    return json.dumps(text, ensure_ascii=False)


def parse(text):
    """(Verb, {field: checked value}) of one message from the page; raises Refused."""
    try:
        msg = json.loads(text)
    except (ValueError, RecursionError):
        # RecursionError: nested deeper than the decoder goes.
        raise Refused("not a request")
    if not isinstance(msg, dict) or "do" not in msg:
        raise Refused("not a request")
    name = msg["do"]
    verb = VERBS.get(name) if isinstance(name, str) else None
    if verb is None:
        raise Refused("unknown request")
    fields = {}
    known = set(f.name for f in verb.fields)
    for key in msg:
        if key != "do" and key not in known:
            raise Refused("%s takes no %s" % (verb.name, quoted(key)))
    for field in verb.fields:
        if field.name in msg:
            fields[field.name] = field.check(msg[field.name])
        elif field.required:
            field.check(None)       # each check refuses None with the words for what it takes
            raise Refused("%s takes %s" % (verb.name, field.name))
    return verb, fields
