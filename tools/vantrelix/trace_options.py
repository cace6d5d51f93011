#!/usr/bin/env python3
"""How a recording is played: the options of the service's `trace` command that run, shot and
watch take after --trace FILE and pass on as they are. This list is the one place that names
them; the service checks their values again when it opens the recording.

usage: trace_options.py --names    the options, one a line, `=` after one that takes a value
       trace_options.py --check OPTIONS...   says what is wrong with one, exit 2
       trace_options.py --help     their description (./vantrelix help trace prints it)
"""

import argparse
import sys
import textwrap

# name, the value's name (None for a flag), the values taken (None: a number of seconds or a
# factor), what it does.
OPTIONS = [
    ("--units", "UNIT", ("g", "mg", "m/s2", "m/s^2"),
     "the unit of the axes where the file's header does not name one: g, mg or m/s2 (the default)"),
    ("--time-units", "UNIT", ("s", "ms"),
     "the unit of a time column that does not name one: s (the default) or ms"),
    ("--gravity", None, None,
     "the file holds the gravity vector (face up: z = -1 g), as the handset reads it; without it "
     "z = +1 g face up, the force a phone feels, as phone apps record it"),
    ("--speed", "X", None, "play X times as fast (0.01 to 1000)"),
    ("--from", "S", None,
     "begin S seconds into the recording (from its first sample); the handset starts in the "
     "sample of that moment"),
    ("--to", "S", None, "end S seconds into the recording"),
    ("--loop", None, None, "from --from again after the last sample (or --to), until the run ends"),
]

HELP_HEAD = """usage: ./vantrelix run|shot|watch ... --trace FILE [TRACE OPTIONS]

How a recording (formats: handset/README.md) is played. run, shot and watch take these after
--trace FILE and give them to the handset's service as its trace command takes them:
"""


def _number(name, text):
    try:
        value = float(text)
    except ValueError:
        value = None
    if value is None or value != value or value in (float("inf"), float("-inf")):
        raise ValueError("%s takes a number (got '%s')" % (name, text))
    if name == "--speed" and not 0.01 <= value <= 1000:
        raise ValueError("--speed takes a factor from 0.01 to 1000 (got '%s')" % text)
    if name != "--speed" and value < 0:
        raise ValueError("%s takes a number of seconds, 0 or more (got '%s')" % (name, text))
    return value


def add_to(parser):
    """The options, in an argparse parser of their own group; each kept as given."""
    group = parser.add_argument_group("trace options (./vantrelix help trace)")
    for name, metavar, _values, what in OPTIONS:
        dest = "trace_" + name[2:].replace("-", "_")
        if metavar is None:
            group.add_argument(name, dest=dest, action="store_true", help=what)
        else:
            group.add_argument(name, dest=dest, metavar=metavar, help=what)


def given(args):
    """The trace options given, as (name, value or None), in this list's order."""
    found = []
    for name, metavar, _values, _what in OPTIONS:
        value = getattr(args, "trace_" + name[2:].replace("-", "_"), None)
        if metavar is None and value:
            found.append((name, None))
        elif metavar is not None and value is not None:
            found.append((name, value))
    return found


def words(args):
    """The options given, checked, as words for the service's trace command. Raises ValueError
    saying what is wrong with one."""
    out = []
    for name, value in given(args):
        metavar, values = [(m, v) for n, m, v, _w in OPTIONS if n == name][0]
        if metavar is not None:
            if values is not None and value not in values:
                named = values[:3] if name == "--units" else values
                raise ValueError("%s takes %s or %s (got '%s')" % (
                    name, ", ".join(named[:-1]), named[-1], value))
            if values is None:
                _number(name, value)
        out.append(name)
        if value is not None:
            out.append(value)
    return out


def words_for_trace(args):
    """words(args) for a command line whose recording is args.trace: the options given without
    a recording are refused too (ValueError)."""
    found = words(args)
    if found and not args.trace:
        raise ValueError("%s goes with --trace FILE" % found[0])
    return found


class _Refused(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise _Refused(message)


def parsed(argv):
    """The trace options among argv (nothing else), as add_to's parser has them. Raises
    ValueError for anything else."""
    parser = _Parser(add_help=False)
    add_to(parser)
    try:
        return parser.parse_args(argv)
    except _Refused as e:
        raise ValueError(str(e))


def help_text():
    lines = [HELP_HEAD.rstrip("\n")]
    for name, metavar, _values, what in OPTIONS:
        lines += textwrap.wrap(what, 96, initial_indent="  %-18s " % (name + (" " + metavar if metavar else "")),
                               subsequent_indent=" " * 21)
    lines.append("Examples: ./vantrelix watch --trace walk.csv --units g --speed 4")
    lines.append("          ./vantrelix shot walk.png --trace walk.csv --from 60 --at 75")
    return "\n".join(lines) + "\n"


def main(argv):
    if argv == ["--names"]:
        for name, metavar, _values, _what in OPTIONS:
            print(name + ("=" if metavar else ""))
        return 0
    if argv[:1] == ["--check"]:
        try:
            words(parsed(argv[1:]))
        except ValueError as e:
            print(e, file=sys.stderr)
            return 2
        return 0
    if argv == ["--help"]:
        sys.stdout.write(help_text())
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
