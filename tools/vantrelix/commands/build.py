"""./vantrelix build."""

USAGE = "./vantrelix build"
SUMMARY = "install what is missing and build"
DESCRIPTION = """\
Installs missing packages (apt-get, with sudo when not root), configures with CMake and builds
into build/ (VANTRELIX_BUILD_DIR names another folder), one line per step with the time it took;
the steps' logs are in build/logs."""
EXTRA = "build takes no arguments"


def add_arguments(parser):
    pass


def run(args):
    from ..infra import build
    build.build()
    return 0
