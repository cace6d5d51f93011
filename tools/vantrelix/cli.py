"""./vantrelix's command line: one argparse parser with a subcommand for each command of one
table, COMMANDS (as Meson's CommandLineParser.add_command registers its commands). A command is a
module of vantrelix.commands with its USAGE line, a SUMMARY for the list, a DESCRIPTION for its
help, add_arguments(parser), optionally check(args) for the rules between its options (raising
Usage), and run(args), which returns the exit status. Each option is defined once, with its help
beside it; every rule of the command line is checked here, before anything is installed or built.

Only the command named is imported (the list and `help` import them all), and a command imports
what is heavy (aiohttp, curses, Xlib, PIL, matplotlib, selenium) inside its run(): a refused
command line costs little more than Python's start.
"""

import argparse
import importlib
import re
import sys

PROG = "./vantrelix"
# The commands in the order the list shows them; the hidden ones are for the project's own
# scripts (cmake/wine-test.sh, bench/run) and are not listed.
COMMANDS = ["run", "panel", "shot", "watch", "plot", "test", "bench", "service", "dist", "clean", "build",
            "setup", "help"]
HIDDEN = ["_prefix"]
# What help describes that is no command.
TOPICS = ["trace"]
WIDTH = 100


class Usage(Exception):
    """A command line that a command's rules refuse; the message is the whole line said."""


class Formatter(argparse.RawDescriptionHelpFormatter):
    def __init__(self, prog):
        argparse.RawDescriptionHelpFormatter.__init__(self, prog, width=WIDTH, max_help_position=28)


class Parser(argparse.ArgumentParser):
    """A command's parser: an error is one line saying what is wrong, the command's usage and
    where its help is, exit status 2."""
    command = None

    def error(self, message):
        refuse(self, self.translated(message))

    def translated(self, message):
        name = self.command or "vantrelix"
        m = re.match(r"argument (-[^ :/]+)(?:/[^ :]+)*: (.*)$", message, re.S)
        if m:
            option, text = m.groups()
            if text == "expected one argument":
                action = self._option_string_actions.get(option)
                return "%s: %s needs %s" % (name, option, "a file" if action is not None and action.metavar == "FILE"
                                                                 else "a value")
            if text.startswith("ignored explicit argument"):
                return "%s: %s takes no value" % (name, option)
            return "%s: %s" % (name, text)
        m = re.match(r"unrecognized arguments: (\S+)", message)
        if m:
            return "%s: unknown argument '%s'" % (name, m.group(1))
        return "%s: %s" % (name, message)


def refuse(parser, message):
    sys.stderr.write("vantrelix: %s\n" % message)
    sys.stderr.write(parser.format_usage())
    if parser.command:
        sys.stderr.write("(%s help %s says more)\n" % (PROG, parser.command))
    sys.stderr.flush()
    sys.exit(2)


def given(namespace):
    """The options given on the command line, in their order (the actions below keep it)."""
    return getattr(namespace, "_given", [])


def _note(namespace, option):
    namespace._given = given(namespace) + [option]


class Once(argparse.Action):
    """An option's value, which may be given once."""

    def __call__(self, parser, namespace, values, option_string=None):
        if option_string in given(namespace):
            raise argparse.ArgumentError(self, "%s is given twice" % option_string)
        _note(namespace, option_string)
        setattr(namespace, self.dest, values)


class Flag(argparse.Action):
    def __init__(self, option_strings, dest, default=False, required=False, help=None):
        argparse.Action.__init__(self, option_strings, dest, nargs=0, default=default, required=required, help=help)

    def __call__(self, parser, namespace, values, option_string=None):
        _note(namespace, option_string)
        setattr(namespace, self.dest, True)


def checked(check):
    """An argparse type from a check that raises ValueError with the whole message."""
    def convert(text):
        try:
            check(text)
        except ValueError as e:
            raise argparse.ArgumentTypeError(str(e))
        return text
    return convert


def module(name):
    return importlib.import_module("vantrelix.commands." + name.lstrip("_"))


def known(name):
    return name in COMMANDS or name in HIDDEN


def parser_for(names):
    """The parser with the commands names registered; returns it and the commands' parsers."""
    top = Parser(prog=PROG, usage="%s COMMAND [ARGS]" % PROG, add_help=False, allow_abbrev=False,
                 formatter_class=Formatter)
    commands = top.add_subparsers(dest="command", parser_class=Parser, prog=PROG)
    parsers = {}
    for name in names:
        m = module(name)
        p = commands.add_parser(name, prog="%s %s" % (PROG, name), usage=m.USAGE, description=m.DESCRIPTION,
                                formatter_class=Formatter, allow_abbrev=False)
        p.command = name
        m.add_arguments(p)
        parsers[name] = p
    return top, parsers


def listing():
    """The list of the commands: each one's usage and what it does."""
    import textwrap
    lines = ["usage: %s COMMAND [ARGS]" % PROG, "", "commands:"]
    for name in COMMANDS:
        m = module(name)
        cut = len(PROG) + 1
        usage = ["  " + line[cut:] for line in m.USAGE.split("\n")]
        summary = textwrap.wrap(m.SUMMARY, WIDTH - 25)
        if len(usage) == 1 and len(usage[0]) < 24:
            usage[-1] = "%-25s%s" % (usage[-1], summary.pop(0))
        lines += usage + [" " * 25 + line for line in summary]
    return "\n".join(lines) + "\n"


def nearest(word, names):
    """The name closest to word (a typo, or the start of one), or None."""
    if len(word) >= 2:
        for name in names:
            if name.startswith(word) and name != word:
                return name
    import difflib
    found = difflib.get_close_matches(word, names, n=1, cutoff=0.6)
    return found[0] if found else None


def unknown(word, names):
    guess = nearest(word, names)
    sys.stderr.write("vantrelix: no command '%s'%s\n(%s help lists the commands)\n" % (
        word, "; did you mean '%s'?" % guess if guess else "", PROG))
    sys.exit(2)


def parse(argv):
    """The Namespace of a command line (its command in .command), every rule checked; a refused
    one ends the program (exit 2) with what is wrong and the command's usage."""
    if not argv:
        sys.stderr.write("vantrelix: no command given\n" + listing())
        sys.exit(2)
    name = argv[0]
    if name in ("-h", "--help"):
        sys.stdout.write(listing())
        sys.exit(0)
    if not known(name):
        unknown(name, COMMANDS)
    top, parsers = parser_for([name])
    parser, m = parsers[name], module(name)
    rest = argv[1:]
    if getattr(m, "PASSTHROUGH", False):
        # Everything after the command is the other program's (ctest's, the bench's, the
        # service's), options included; only a first -h or --help is this one's.
        args = top.parse_args([name] + (rest[:1] if rest[:1] in (["-h"], ["--help"]) else []))
        args.rest = rest
    else:
        args, extras = top.parse_known_args(argv)
        if extras:
            refuse(parser, getattr(m, "EXTRA", None) or "%s: unknown argument '%s'" % (name, extras[0]))
    args._given = given(args)
    check = getattr(m, "check", None)
    if check is not None:
        try:
            check(args)
        except Usage as e:
            refuse(parser, str(e))
    return args


def main(argv=None):
    """The tools' one main(): ./vantrelix COMMAND [ARGS], and python3 -m vantrelix.TOOL ARGS."""
    sys.dont_write_bytecode = True
    args = parse(sys.argv[1:] if argv is None else list(argv))
    from .infra import steps, wine_environment
    wine_environment()
    try:
        rc = module(args.command).run(args)
    except steps.Refused as e:
        sys.stderr.write("vantrelix: %s\n" % e)
        return 1
    except KeyboardInterrupt:
        return 130
    return rc or 0
