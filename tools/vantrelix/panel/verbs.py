"""The page's requests ({"do": VERB, ...} on the WebSocket), each checked against one table before
it drives the controller: a verb's fields, each of one JSON type and range, nothing else in the
request, and how often a page may ask for it. What the table refuses never reaches the controller.

parse(message text) -> (Verb, its checked fields), or raises Refused with the words for the page."""

import json
import math

from ..controller import POSES
from .. import trace_options as trace_table

TOUCH_AREAS = ("left", "right", "wheel", "centre")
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


# The trace's options as the page's form gives them, by the page's names of the one table of them
# (vantrelix/trace_options.py), which checks each value as the command line does: here only their
# JSON types, which the table does not know (a box ticked is true or false, not "false").
OPTION_BOXES = set(o.page for o in trace_table.OPTIONS if o.metavar is None)
OPTION_VALUES = set(o.page for o in trace_table.OPTIONS if o.metavar is not None)
OPTION_TEXT_LIMIT = 40


def trace_options(options):
    """The trace command's words and its timing from the page's choices, each checked; raises
    Refused."""
    if options is None:
        options = {}
    if not isinstance(options, dict):
        raise Refused("trace options: the options are not a set of choices")
    for name, value in options.items():
        if name in OPTION_BOXES:
            if not isinstance(value, bool):
                raise Refused("trace options: %s is ticked or not (true or false)" % name)
        elif name in OPTION_VALUES:
            if not (value is None or is_number(value)
                    or isinstance(value, str) and len(value) <= OPTION_TEXT_LIMIT and printable(value)):
                raise Refused("trace options: %s takes a number or a word" % name)
        else:
            raise Refused("trace options: no option %s" % quoted(name))
    try:
        return trace_table.from_page(options)
    except ValueError as e:
        raise Refused("trace options: %s" % e)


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
    return check(msg)


def check(msg):
    """(Verb, {field: checked value}) of a message already decoded; raises Refused."""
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


class _Requests:
    """What a verb asks of the server, for do()."""

    def __init__(self, controller, uploads):
        self.controller, self.uploads, self.playing_upload = controller, uploads, None

    def shown(self, seq):
        pass


def do(controller, msg, uploads):
    """One decoded request done on controller as the server does it (uploads: upload id ->
    {path, name, kind}), without the server's pages and rates: None, or the refusal's words."""
    try:
        verb, fields = check(msg)
        if controller.quitting and not verb.while_quitting:
            raise Refused("the panel is stopping")
        verb.run(_Requests(controller, uploads), fields)
    except Refused as e:
        return str(e)
    return None
