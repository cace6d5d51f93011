"""Configure and build with CMake and Ninja into the build folder, one step line each; a build
with nothing to do says nothing."""

import os

from . import ROOT, build_dir, packages, steps


def configure(log):
    log.run(["cmake", "-S", ROOT, "-B", build_dir(), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
             "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(ROOT, "cmake", "mingw-w64-posix.cmake")])


def build():
    """Installs what is missing, configures once and builds."""
    packages.setup()
    if not os.path.isfile(os.path.join(build_dir(), "build.ninja")):
        steps.step("configure", configure)
    # Whether there is work is known only by building: a dry run cannot tell, since the check of
    # the globbed folders always stands to re-run CMake.
    steps.step("build", lambda log: log.run(["cmake", "--build", build_dir()]), idle="ninja: no work to do")


def unless_skipped():
    """The build, unless VANTRELIX_SKIP_BUILD=1: the tests, which run after the build, set it so
    that a test never builds beside other tests."""
    if os.environ.get("VANTRELIX_SKIP_BUILD") != "1":
        build()
