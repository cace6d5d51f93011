"""./vantrelix setup."""

USAGE = "./vantrelix setup"
SUMMARY = "only install what is missing"
DESCRIPTION = """\
Installs missing packages only (apt-get, with sudo when not root); log in build/logs."""
EXTRA = "setup takes no arguments"


def add_arguments(parser):
    pass


def run(args):
    from ..infra import packages
    packages.setup()
    return 0
