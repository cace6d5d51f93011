"""What ./vantrelix does around the tools: the packages it installs, the build, the wine prefixes,
the suite's prefixes and servers, the desktop package and the clean. Each command of
vantrelix.commands calls these; none of them parses a command line."""

import os

# tools/vantrelix/infra -> the repository.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def build_dir():
    """The build folder: VANTRELIX_BUILD_DIR, or build/ of the repository."""
    return os.path.abspath(os.environ.get("VANTRELIX_BUILD_DIR") or os.path.join(ROOT, "build"))


def logs_dir():
    return os.path.join(build_dir(), "logs")


def bin_dir():
    return os.path.join(build_dir(), "bin")


def wine_root():
    return os.path.join(build_dir(), "wine")


def shown(path):
    """A path as the messages show it: relative to the repository when inside it."""
    path = os.path.abspath(path)
    if path.startswith(ROOT + os.sep):
        return path[len(ROOT) + 1:]
    return path


def wine_environment():
    """The wine settings every command runs with unless the caller set them: no wine chatter, and
    no Mono or Gecko prompts when a prefix is made (the program needs neither)."""
    if not os.environ.get("WINEDEBUG"):
        os.environ["WINEDEBUG"] = "-all"
    if not os.environ.get("WINEDLLOVERRIDES"):
        os.environ["WINEDLLOVERRIDES"] = "mscoree,mshtml="
