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

COMMANDS=(run shot test bench build setup help)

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

# Errors, each with the words its one line must hold.
touch "$work/pic.png"
ERRORS=(
  "|no command"
  "frob|unknown command: frob"
  "help frob|no such command: frob"
  "help run shot|at most one"
  "run now|run takes no arguments"
  "shot|needs the name of the picture"
  "shot pic.jpg|must end in .png"
  "shot $work/none/pic.png|no folder"
  "shot $work/pic.png $work/missing.scenario|no scenario file"
  "shot $work/pic.png a b|at most one SCENARIO"
  "build now|build takes no arguments"
  "setup now|setup takes no arguments"
)
for entry in "${ERRORS[@]}"; do
  args=${entry%%|*}
  words=${entry#*|}
  # shellcheck disable=SC2086
  run $args
  first=${err%%$'\n'*}
  second=$(sed -n 2p <<<"$err")
  [ "$rc" -ne 0 ] || fail "'$args' exits 0"
  [[ $first == "vantrelix: "*"$words"* ]] || fail "'$args' says '$first', not '$words'"
  [[ $second == "usage: ./vantrelix COMMAND"* ]] || fail "'$args' is not followed by the usage"
  [ -z "$out" ] || fail "'$args' wrote to stdout: $out"
done
[ -s "$work/pic.png" ] && fail "a refused shot wrote the picture"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "ok: help for ${#COMMANDS[@]} commands, ${#ERRORS[@]} refused command lines"
