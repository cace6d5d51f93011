"""How a recording is played: the options of the service's `trace` command. This table is the one
place that names them, says what each takes and checks its value: for the command line (run,
panel, shot and watch take them after --trace FILE), for the page (the panel's choices for a
dropped recording) and for the words sent to the service, which checks them again when it opens
the recording."""

def _seconds(name):
    def check(text):
        value = _number(name, text)
        if value < 0:
            raise ValueError("%s takes a number of seconds, 0 or more (got '%s')" % (name, text))
        return value
    return check


def _factor(text):
    value = _number("--speed", text)
    if not 0.01 <= value <= 1000:
        raise ValueError("--speed takes a factor from 0.01 to 1000 (got '%s')" % text)
    return value


def _number(name, text):
    try:
        value = float(text)
    except (TypeError, ValueError):
        value = None
    if value is None or value != value or value in (float("inf"), float("-inf")):
        raise ValueError("%s takes a number (got '%s')" % (name, text))
    return value


def _one_of(name, values, named):
    def check(text):
        if text not in values:
            raise ValueError("%s takes %s or %s (got '%s')" % (name, ", ".join(named[:-1]), named[-1], text))
        return text
    return check


class Option:
    """name: the option; metavar: its value's name (None for a flag); page: the page's name for
    it; check: the value as given -> its value, ValueError saying what is wrong; values: the
    values taken (None: a number); what: its help."""

    def __init__(self, name, metavar, page, check, values, what):
        self.name, self.metavar, self.page, self.check, self.values, self.what = name, metavar, page, check, values, what
        self.dest = "trace_" + name[2:].replace("-", "_")


OPTIONS = [
    Option("--units", "UNIT", "units", _one_of("--units", ("g", "mg", "m/s2", "m/s^2"), ("g", "mg", "m/s2")),
           ("g", "mg", "m/s2"),
           "the unit of the axes where the file's header does not name one: g, mg or m/s2 (the default)"),
    Option("--time-units", "UNIT", "time_units", _one_of("--time-units", ("s", "ms"), ("s", "ms")), ("s", "ms"),
           "the unit of a time column that does not name one: s (the default) or ms"),
    Option("--gravity", None, "gravity", None, None,
           "the file holds the gravity vector (face up: z = -1 g), as the handset reads it; without it "
           "z = +1 g face up, the force a phone feels, as phone apps record it"),
    Option("--speed", "X", "speed", _factor, None, "play X times as fast (0.01 to 1000)"),
    Option("--from", "S", "from", _seconds("--from"), None,
           "begin S seconds into the recording (from its first sample); the handset starts in the "
           "sample of that moment"),
    Option("--to", "S", "to", _seconds("--to"), None, "end S seconds into the recording"),
    Option("--loop", None, "loop", None, None, "from --from again after the last sample (or --to), until the run ends"),
]
BY_NAME = {o.name: o for o in OPTIONS}

GROUP = "trace options (./vantrelix help trace)"
HELP_HEAD = """usage: ./vantrelix run|panel|shot|watch ... --trace FILE [TRACE OPTIONS]

How a recording (formats: handset/README.md) is played. run, panel, shot and watch take these
after --trace FILE and give them to the handset's service as its trace command takes them (the
panel's page offers the same for a recording dropped on it):
"""


def add_to(parser, store, flag, type_of):
    """The options in an argparse parser, in a group of their own: store and flag are the actions
    of a value and of a flag, type_of(check) the type that argparse calls with the value (kept as
    given, the value checked)."""
    group = parser.add_argument_group(GROUP)
    for o in OPTIONS:
        if o.metavar is None:
            group.add_argument(o.name, dest=o.dest, action=flag, help=o.what)
        else:
            group.add_argument(o.name, dest=o.dest, metavar=o.metavar, action=store, type=type_of(o.check),
                               help=o.what)


def given(args):
    """The trace options given, as (name, value or None), in this table's order."""
    found = []
    for o in OPTIONS:
        value = getattr(args, o.dest, None)
        if o.metavar is None and value:
            found.append((o.name, None))
        elif o.metavar is not None and value is not None:
            found.append((o.name, value))
    return found


def words(args):
    """The options given (already checked by the parser), as words for the service's trace
    command."""
    out = []
    for name, value in given(args):
        out.append(name)
        if value is not None:
            out.append(value)
    return out


def timing(args):
    """How fast the recording plays and whether it loops, as the page shows it."""
    speed = getattr(args, "trace_speed", None)
    return {"speed": float(speed) if speed is not None else 1.0, "loop": bool(getattr(args, "trace_loop", False))}


def from_page(choices):
    """The trace command's words from the page's choices ({"speed": "2", "loop": true, ...}, the
    page's names of this table), each checked as the command line checks it; and the timing.
    Raises ValueError saying what is wrong."""
    choices = choices or {}
    if not isinstance(choices, dict):
        raise ValueError("the options are not a set of choices")
    out = []
    values = {}
    for o in OPTIONS:
        value = choices.get(o.page)
        if o.metavar is None:
            if value:
                out.append(o.name)
                values[o.page] = True
            continue
        if value in (None, ""):
            continue
        checked = o.check(value if isinstance(value, str) else str(value))
        if o.values is None:
            # The defaults are not sent: speed 1, from 0.
            if (o.page == "speed" and checked == 1) or (o.page == "from" and checked == 0):
                continue
            value = "%g" % checked
        values[o.page] = checked
        out += [o.name, value]
    if "to" in values and values["to"] <= values.get("from", 0):
        raise ValueError("--to must come after --from")
    return out, {"speed": values.get("speed", 1.0), "loop": bool(values.get("loop"))}


def for_page():
    """The table as the page's controls need it."""
    return [{"name": o.page, "option": o.name, "metavar": o.metavar, "values": list(o.values) if o.values else None,
             "help": o.what} for o in OPTIONS]


def help_text():
    import textwrap
    lines = [HELP_HEAD.rstrip("\n")]
    for o in OPTIONS:
        lines += textwrap.wrap(o.what, 96, initial_indent="  %-18s " % (o.name + (" " + o.metavar if o.metavar else "")),
                               subsequent_indent=" " * 21)
    lines.append("Examples: ./vantrelix watch --trace walk.csv --units g --speed 4")
    lines.append("          ./vantrelix shot walk.png --trace walk.csv --from 60 --at 75")
    lines.append("          ./vantrelix panel --trace walk.csv --speed 2 --loop")
    return "\n".join(lines) + "\n"
