#!/usr/bin/env bash
# wine-test.sh BUILD_DIR PROGRAM [ARGS...]: runs a test program under wine in one of the build's
# own prefixes, as ctest's emulator for every test program and its discovery. A test names its
# prefix in WINEPREFIX (cmake/testing.cmake); without one (test discovery, which ctest runs
# outside the tests' environment, or a bare `ctest`) the program runs in the base prefix. Any other
# prefix, ~/.wine above all, is refused: the tests write the registry and start services there.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:?usage: wine-test.sh BUILD_DIR PROGRAM [ARGS...]}" && pwd)
shift
wine_root=$build/wine
prefix=$(realpath -m "${WINEPREFIX:-$wine_root/base}")
case $prefix in
  "$wine_root"/*) ;;
  *)
    echo "wine-test.sh: WINEPREFIX=$prefix is not one of this build's wine prefixes ($wine_root/...);" \
      "the tests run only there: unset WINEPREFIX" >&2
    exit 1 ;;
esac
name=${prefix#"$wine_root"/}
case $name in
  */*|.*)
    echo "wine-test.sh: WINEPREFIX=$prefix is not one of the build's prefixes ($wine_root/NAME) but inside one" >&2
    exit 1 ;;
esac

export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# A prefix that is missing, from another wine or from an earlier base is made (again) first, as
# ./vantrelix test does (tools/vantrelix/infra/prefixes.py); a current one costs a look.
VANTRELIX_BUILD_DIR=$build "$root/vantrelix" _prefix "$name" >&2
exec wine "$@"
