"""./vantrelix clean: the wine prefixes and logs go."""

import sys

USAGE = "./vantrelix clean"
SUMMARY = "remove the wine prefixes and logs from the build folder"
DESCRIPTION = """\
Removes the wine prefixes (build/wine) and the logs (build/logs) from the build folder and says
how much that freed; the programs, pictures and bench results stay. The next run, shot, test or
bench makes the prefixes again. Refuses while a run holds one of the prefixes."""
EXTRA = "clean takes no arguments"


def add_arguments(parser):
    pass


def run(args):
    from ..infra import clean
    try:
        print(clean.clean())
    except clean.Busy as e:
        sys.stderr.write("vantrelix: %s\n" % e)
        return 1
    return 0
