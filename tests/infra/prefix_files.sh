#!/usr/bin/env bash
# prefix_files.sh before|after BUILD_DIR NAME...: the files of the suite's prefixes before the
# tests that use them and after them. "after" fails, naming them, when the tests left files in a
# prefix that were not there before (a stage folder, a scenario file): a run of the suite must
# leave the prefixes as it found them. A prefix made during the run is left out.
set -uo pipefail

when=${1:?usage: prefix_files.sh before|after BUILD_DIR NAME...}
build=${2:?usage: prefix_files.sh before|after BUILD_DIR NAME...}
shift 2
keep=$build/Testing/prefix-files
mkdir -p "$keep"

list() { (cd "$build/wine/$1/drive_c" && find . -printf '%P\n' | sort); }

case $when in
  before)
    for name in "$@"; do
      rm -f "$keep/$name.txt"
      [ -d "$build/wine/$name/drive_c" ] && list "$name" >"$keep/$name.txt"
    done
    echo "listed the files of $# prefixes" ;;
  after)
    left=0
    for name in "$@"; do
      [ -f "$keep/$name.txt" ] && [ -d "$build/wine/$name/drive_c" ] || continue
      new=$(list "$name" | comm -13 "$keep/$name.txt" -)
      if [ -n "$new" ]; then
        echo "FAIL: the tests left in prefix $name (C:\\):"
        sed 's/^/  /' <<<"$new" | head -n 20
        left=$((left + 1))
      fi
    done
    [ "$left" -eq 0 ] || exit 1
    echo "ok: no test left a file in the $# prefixes" ;;
  *) echo "usage: prefix_files.sh before|after BUILD_DIR NAME..." >&2; exit 2 ;;
esac
