"""./vantrelix test: the whole test suite."""

import os
import subprocess

USAGE = "./vantrelix test [CTEST ARGS]"
SUMMARY = "build, then run the whole test suite (extra arguments go to ctest)"
DESCRIPTION = """\
Builds, installs what the tests need (the panel's packages and a headless browser), prepares the
test wine prefixes under build/wine, keeps their wine servers and desktops up while the suite
runs, and runs it with ctest -j (one job a core); every argument goes to ctest, e.g.
./vantrelix test -R tools. A bare ctest in the build folder runs the same tests in the same
prefixes (docs/tests.md)."""
PASSTHROUGH = True


def add_arguments(parser):
    pass


def run(args):
    from ..infra import build, build_dir, packages, prefixes, suite
    build.build()
    packages.setup(packages.PANEL, packages.BROWSER)
    prefixes.base()
    suite.make_all()
    try:
        suite.start_servers()
        rc = subprocess.call(["ctest", "--test-dir", build_dir(), "-j", str(len(os.sched_getaffinity(0))),
                              "--output-on-failure"] + args.rest,
                             env=dict(os.environ, WINEPREFIX=prefixes.base_dir()))
    finally:
        suite.stop_servers()
    if not prefixes.intact(prefixes.base_dir()):
        rc = 1
    return rc
