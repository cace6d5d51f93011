"""./vantrelix help [COMMAND]."""

import sys

from ..cli import Usage

USAGE = "./vantrelix help [COMMAND]"
SUMMARY = ("describe a command (also: ./vantrelix COMMAND --help); help trace describes the TRACE OPTIONS "
           "(--units, --gravity, --time-units, --speed, --from, --to, --loop)")
DESCRIPTION = "Lists the commands, or describes one; help trace describes the TRACE OPTIONS."


def add_arguments(parser):
    parser.add_argument("topic", nargs="*", metavar="COMMAND", help="a command, or trace")


def check(args):
    if len(args.topic) > 1:
        raise Usage("help takes at most one command")


def run(args):
    from .. import cli
    if not args.topic:
        sys.stdout.write(cli.listing())
        return 0
    topic = args.topic[0]
    if topic == "trace":
        from .. import trace_options
        sys.stdout.write(trace_options.help_text())
        return 0
    if not cli.known(topic):
        cli.unknown(topic, cli.COMMANDS + cli.TOPICS)
    _top, parsers = cli.parser_for([topic])
    sys.stdout.write(parsers[topic].format_help())
    return 0
