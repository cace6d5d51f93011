#!/usr/bin/env bash
# ./vantrelix's command line: every command is described, and a wrong command or argument gets
# one line saying what is wrong, the usage, and a non-zero exit, before anything is built.
set -uo pipefail

SCRIPT=${1:-$(cd "$(dirname "$0")/../.." && pwd)/vantrelix}
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# run ARGS...: the script's exit code, stdout and stderr in $rc, $out, $err.
run() {
  "$SCRIPT" "$@" >"$work/out" 2>"$work/err" </dev/null
  rc=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

COMMANDS=(run panel shot test bench build setup help)

# Help: the list names every command, and each command has its own description.
run --help
[ "$rc" -eq 0 ] || fail "--help exits $rc"
for cmd in "${COMMANDS[@]}"; do
  grep -qE "^  $cmd( |$)" <<<"$out" || fail "--help does not list $cmd"
done
for cmd in "${COMMANDS[@]}"; do
  run help "$cmd"
  [ "$rc" -eq 0 ] || fail "help $cmd exits $rc"
  [[ $out == "usage: ./vantrelix $cmd"* ]] || fail "help $cmd does not start with its usage: ${out%%$'\n'*}"
  run "$cmd" --help
  [ "$rc" -eq 0 ] && [[ $out == "usage: ./vantrelix $cmd"* ]] || fail "$cmd --help is not help $cmd"
done

# Errors, each with the words its one line must hold and the usage that follows it: a command's
# own usage line for a wrong argument of that command, else the whole list.
touch "$work/pic.png" "$work/rec.csv" "$work/s.scenario"
ERRORS=(
  "|no command|COMMAND"
  "frob|unknown command: frob|COMMAND"
  "help frob|no such command: frob|COMMAND"
  "help run shot|at most one|COMMAND"
  "run now|unknown argument 'now'|run"
  "run --trace|--trace needs a file|run"
  "run --trace $work/missing.csv|no recording|run"
  "run --scenario $work/missing.scenario|no scenario file|run"
  "run --trace $work/rec.csv --scenario $work/s.scenario|not both|run"
  "panel now|unknown argument 'now'|panel"
  "panel --port|--port needs a value|panel"
  "panel --port 80000|--port takes a port number|panel"
  "panel --port http|--port takes a port number|panel"
  "panel --trace $work/missing.csv|no recording|panel"
  "panel --scenario $work/missing.scenario|no scenario file|panel"
  "panel --trace $work/rec.csv --scenario $work/s.scenario|not both|panel"
  "panel --listen 8041 --trace $work/rec.csv|one of them|panel"
  "panel --save $work/live.csv|--save goes with|panel"
  "panel --listen 8041 --save $work/none/live.csv|no folder|panel"
  "shot|needs the name of the picture|shot"
  "shot pic.jpg|must end in .png|shot"
  "shot $work/none/pic.png|no folder|shot"
  "shot $work/pic.png $work/missing.scenario|no scenario file|shot"
  "shot $work/pic.png a b|at most one SCENARIO|shot"
  "shot $work/pic.png --trace $work/rec.csv|needs --at SECONDS|shot"
  "shot $work/pic.png --at 2|--at goes with --trace|shot"
  "shot $work/pic.png --trace $work/missing.csv --at 2|no recording|shot"
  "shot $work/pic.png --trace $work/rec.csv --at 0|above 0|shot"
  "shot $work/pic.png --trace $work/rec.csv --at soon|above 0|shot"
  "shot $work/pic.png $work/s.scenario --trace $work/rec.csv --at 1|not both|shot"
  "build now|build takes no arguments|COMMAND"
  "setup now|setup takes no arguments|COMMAND"
)
for entry in "${ERRORS[@]}"; do
  IFS='|' read -r args words usage <<<"$entry"
  # shellcheck disable=SC2086
  run $args
  first=${err%%$'\n'*}
  second=$(sed -n 2p <<<"$err")
  [ "$rc" -ne 0 ] || fail "'$args' exits 0"
  [[ $first == "vantrelix: "*"$words"* ]] || fail "'$args' says '$first', not '$words'"
  [[ $second == "usage: ./vantrelix $usage"* ]] || fail "'$args' is not followed by the $usage usage: '$second'"
  if [ "$usage" != COMMAND ]; then
    grep -q '^commands:' <<<"$err" && fail "'$args' prints the whole list, not only $usage's usage"
  fi
  [ -z "$out" ] || fail "'$args' wrote to stdout: $out"
done
[ -s "$work/pic.png" ] && fail "a refused shot wrote the picture"

# run without a terminal says so at once, before it builds or makes anything.
VANTRELIX_BUILD_DIR=$work/fresh-build run run
[ "$rc" -ne 0 ] && [[ $err == *"run needs a terminal"* ]] || fail "run without a terminal: exit $rc, '$err'"
[ -e "$work/fresh-build" ] && fail "run without a terminal made $work/fresh-build: $(ls "$work/fresh-build")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "ok: help for ${#COMMANDS[@]} commands, ${#ERRORS[@]} refused command lines, run without a terminal"
