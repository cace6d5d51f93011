"""./vantrelix _prefix NAME|PATH: the prefix (and the base) made unless current; what
cmake/wine-test.sh asks for a test's prefix (a bare ctest included) and bench/run for the
bench's."""

import os

from ..cli import Usage

USAGE = "./vantrelix _prefix NAME|PATH"
SUMMARY = "make a prefix of the build's, or the base, unless it is current"
DESCRIPTION = """\
NAME: build/wine/NAME, made from the base (again when the base changed); base: the base alone.
PATH (with a /): a prefix of the caller's own there, made from the base when it has none."""


def add_arguments(parser):
    parser.add_argument("names", nargs="*", metavar="NAME|PATH", help="the prefix")


def check(args):
    if len(args.names) != 1:
        raise Usage("_prefix takes one prefix name")
    args.name = args.names[0]


def run(args):
    from ..infra import prefixes, wine_root
    if "/" in args.name:
        path = os.path.abspath(args.name)
        if os.path.isfile(os.path.join(path, "system.reg")):
            return 0
        prefixes.base()
        prefixes.derive(path)
        return 0
    path = os.path.join(wine_root(), args.name)
    # The quick look a test program's start takes: nothing to make.
    if args.name != "base" and prefixes.current(path) and prefixes.base_current():
        return 0
    prefixes.base()
    if args.name != "base":
        prefixes.derive(path)
    return 0
