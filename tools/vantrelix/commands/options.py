"""The options several commands share, each defined once with its help, the values they take
checked as they are parsed, and the rules between them that run, panel, shot and watch share."""

import os

from .. import trace_options
from ..cli import Flag, Once, Usage, checked, given

from .. import live

# A phone that drives the handset live: one option per kind of live source, from the registry
# (vantrelix/live/__init__.py), whose sources are imported only when a phone is named.
PHONE_OPTIONS = [k.option for k in live.KINDS]


def existing(what):
    def check(path):
        if not os.path.isfile(path):
            raise ValueError("%s %s" % (what, path))
    return checked(check)


def in_a_folder(path):
    folder = os.path.dirname(path) or "."
    if not os.path.isdir(folder):
        raise ValueError("no folder %s for %s" % (folder, path))


def seconds_above_0(option):
    def convert(text):
        try:
            value = float(text)
        except ValueError:
            value = None
        if value is None or not 0 < value < float("inf"):
            raise ValueError("%s takes a number of seconds above 0 (got '%s')" % (option, text))
        return value
    return convert


def number(check):
    """An argparse type giving check's value (a float), the message check's own."""
    import argparse

    def convert(text):
        try:
            return check(text)
        except ValueError as e:
            raise argparse.ArgumentTypeError(str(e))
    return convert


def add_trace(parser, help):
    parser.add_argument("--trace", metavar="FILE", action=Once, type=existing("no recording"), help=help)


def add_scenario(parser, help):
    parser.add_argument("--scenario", metavar="FILE", action=Once, type=existing("no scenario file"), help=help)


def add_phones(parser, what=None):
    for k in live.KINDS:
        parser.add_argument(k.option, metavar=k.metavar, dest=k.dest, action=Once, help=what or k.help)
    parser.add_argument("--invert", action=Flag,
                        help="with a phone: its three axes negated (Sensor Logger on an iPhone with "
                             "\"Standardise Units & Frames\" off reports the opposite sign; docs/live.md)")


def add_save(parser):
    parser.add_argument("--save", metavar="FILE.csv", action=Once, type=checked(in_a_folder),
                        help="with a phone: every sample as applied, in phyphox's CSV export format "
                             "(--trace plays it back)")


def add_trace_options(parser):
    trace_options.add_to(parser, Once, Flag, checked)


def sources(args):
    """What drives the handset, as given: --scenario, --trace and the phones, in their order."""
    return [o for o in given(args) if o in ("--scenario", "--trace") + tuple(PHONE_OPTIONS)]


def one_source(command, args):
    """run and watch: one thing drives the handset."""
    found = sources(args)
    if len(found) > 1:
        raise Usage("%s: %s and %s exclude each other (one drives the handset)" % (command, found[0], found[1]))


def check_trace_options(command, args):
    """The trace options go with a recording."""
    for option in given(args):
        if option in trace_options.BY_NAME and not args.trace:
            raise Usage("%s: %s goes with --trace FILE" % (command, option))
    args.trace_words = trace_options.words(args)


def check_phone(command, args):
    """The phone named, checked by its live source; args.phone is (kind's name, where), such as
    ("phyphox", URL), or None. --save goes with one."""
    args.phone = None
    if any(getattr(args, k.dest, None) for k in live.KINDS):
        try:
            args.phone = live.phone_from_args(args)
        except ImportError:
            # A machine without the tools' packages yet: they come first, as before any run.
            from ..infra import packages, steps
            steps.out = __import__("sys").stderr
            packages.setup()
            args.phone = live.phone_from_args(args)
        except live.LiveError as e:
            raise Usage("%s: %s" % (command, e))
    phones = " or ".join("%s %s" % (k.option, k.metavar.replace("[ADDR:]", "")) for k in live.KINDS)
    if args.save and args.phone is None:
        raise Usage("%s: --save goes with %s" % (command, phones))
    if getattr(args, "invert", False):
        if args.phone is None:
            # The kinds whose phones can be inverted, their modules imported for this refusal only.
            raise Usage("%s: --invert goes with %s" % (command, " or ".join(
                "%s %s" % (k.option, k.metavar.replace("[ADDR:]", "")) for k in live.KINDS
                if getattr(k.source_module(), "TAKES_INVERT", False))))
        try:
            live.check_invert(args.phone[0])
        except live.LiveError as e:
            raise Usage("%s: %s" % (command, e))


def prefix(name):
    """The command's wine prefix: VANTRELIX_PREFIX, or build/wine/NAME."""
    from ..infra import wine_root
    chosen = os.environ.get("VANTRELIX_PREFIX")
    return os.path.abspath(chosen) if chosen else os.path.join(wine_root(), name)


def xvfb_base():
    """The first virtual display number to try: VANTRELIX_XVFB_BASE, or 90."""
    from ..infra import steps
    text = os.environ.get("VANTRELIX_XVFB_BASE") or "90"
    try:
        return int(text)
    except ValueError:
        raise steps.Refused("VANTRELIX_XVFB_BASE takes a display number (got '%s')" % text)


def held(prefix):
    """A refusal when a run holds the prefix, before anything is built for it."""
    from ..infra import prefixes, shown
    if prefixes.in_use(prefix):
        raise prefixes.PrefixError("another run holds the wine prefix %s; quit it first" % shown(prefix))
