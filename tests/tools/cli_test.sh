#!/usr/bin/env bash
# ./vantrelix's command line: every command is described, and a wrong command or argument gets
# one line saying what is wrong, the usage of that command, and a non-zero exit, before anything
# is built; an unknown command is told in a few lines, with the nearest one.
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

COMMANDS=(run panel shot watch plot test bench service dist clean build setup help)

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

# An unknown command: at most three lines, the nearest command when there is one, and where the
# list is; never the whole usage.
UNKNOWN=(
  "wach|did you mean 'watch'?"
  "sht|did you mean 'shot'?"
  "plto|did you mean 'plot'?"
  "ben|did you mean 'bench'?"
  "help wathc|did you mean 'watch'?"
  "help trac|did you mean 'trace'?"
  "frobnicate|"
)
for entry in "${UNKNOWN[@]}"; do
  IFS='|' read -r args guess <<<"$entry"
  # shellcheck disable=SC2086
  run $args
  lines=$(printf '%s\n' "$err" | wc -l)
  [ "$rc" -eq 2 ] || fail "'$args' exits $rc, not 2"
  [ "$lines" -le 3 ] || fail "'$args' says $lines lines, not at most 3:"$'\n'"$err"
  [[ $err == "vantrelix: no command '${args##* }'"* ]] || fail "'$args' does not name the command: $err"
  [[ $err == *"./vantrelix help"* ]] || fail "'$args' does not say where the commands are listed: $err"
  if [ -n "$guess" ]; then
    [[ $err == *"$guess"* ]] || fail "'$args' does not suggest $guess: $err"
  else
    [[ $err == *"did you mean"* ]] && fail "'$args' suggests a command far from it: $err"
  fi
  [ -z "$out" ] || fail "'$args' wrote to stdout: $out"
done

# bench's help says what it runs, for how long, and where its options go.
run help bench
for words in vantrelix-bench.exe trace_bench.py watch_bench.py minutes "OPTIONS all go to" --runs; do
  [[ $out == *"$words"* ]] || fail "help bench does not say '$words':"$'\n'"$out"
done
# The trace's options are described in one place, which run, shot and watch point to.
run help trace
for words in --units --gravity --time-units --speed --from --to --loop; do
  grep -qE "^  $words( |$)" <<<"$out" || fail "help trace does not describe $words"
done
for cmd in run shot watch; do
  run help "$cmd"
  [[ ${out%%$'\n'*} == *"--trace FILE"*"[TRACE OPTIONS]"* ]] || fail "help $cmd's usage has no TRACE OPTIONS"
  [[ $out == *"help trace"* ]] || fail "help $cmd does not point to help trace"
done

# Errors, each with the words its one line must hold and the usage that follows it: a command's
# own usage line for a wrong argument of that command (the whole list only when no command is
# given).
touch "$work/pic.png" "$work/rec.csv" "$work/s.scenario"
ERRORS=(
  "|no command|COMMAND"
  "help run shot|at most one|help"
  "run now|unknown argument 'now'|run"
  "run --trace|--trace needs a file|run"
  "run --trace $work/missing.csv|no recording|run"
  "run --scenario $work/missing.scenario|no scenario file|run"
  "run --trace $work/rec.csv --scenario $work/s.scenario|--trace and --scenario exclude each other|run"
  "run --trace $work/rec.csv --trace $work/rec.csv|--trace is given twice|run"
  "run --units g|--units goes with --trace FILE|run"
  "run --trace $work/rec.csv --speed|--speed needs a value|run"
  "run --trace $work/rec.csv --speed fast|--speed takes a number|run"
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
  "shot $work/pic.png $work/s.scenario --trace $work/rec.csv --at 1|--scenario and --trace exclude each other|shot"
  "shot $work/pic.png --trace $work/rec.csv --at 1 --to 2|--to and --at exclude each other|shot"
  "shot $work/pic.png --trace $work/rec.csv --at 1 --loop|--loop and --at exclude each other|shot"
  "shot $work/pic.png --trace $work/rec.csv --at 1 --units kg|--units takes g, mg or m/s2|shot"
  "shot $work/pic.png --at 1 --at 2|--at is given twice|shot"
  "watch --frob|unknown argument '--frob'|watch"
  "watch --for 1 --for 2|--for is given twice|watch"
  "watch --trace $work/rec.csv --scenario $work/s.scenario|--trace and --scenario exclude each other|watch"
  "watch --trace $work/rec.csv --time-units h|--time-units takes s or ms|watch"
  "watch --trace $work/rec.csv --from -1|--from takes a number of seconds, 0 or more|watch"
  "watch --loop|--loop goes with --trace FILE|watch"
  "watch --scenario $work/s.scenario --listen 8080|--scenario and --listen exclude each other|watch"
  "watch --save $work/feed.csv|--save goes with --phyphox URL or --listen PORT|watch"
  "watch --for 0|--for takes a number of seconds above 0|watch"
  "watch --csv $work/none/rows.csv|no folder|watch"
  "watch --phyphox ftp://phone|--phyphox takes the URL the app shows|watch"
  "watch --listen 99999|--listen takes [ADDR:]PORT|watch"
  "run --listen 8041 --listen 8042|--listen is given twice|run"
  "run --listen 8041 --save $work/none/live.csv|no folder|run"
  "run --trace $work/rec.csv --sp 2|unknown argument '--sp'|run"
  "panel --units g|--units goes with --trace FILE|panel"
  "panel --trace $work/rec.csv --speed fast|--speed takes a number|panel"
  "panel --trace $work/rec.csv --from -2|--from takes a number of seconds, 0 or more|panel"
  "plot $work/rec.csv|plot takes a watch log|plot"
  "build now|build takes no arguments|build"
  "setup now|setup takes no arguments|setup"
  "clean now|clean takes no arguments|clean"
  "dist now|dist takes no arguments|dist"
  "_prefix|_prefix takes one prefix name|_prefix"
)
for entry in "${ERRORS[@]}"; do
  IFS='|' read -r args words usage <<<"$entry"
  # In a build folder of its own, which none of them may make.
  # shellcheck disable=SC2086
  VANTRELIX_BUILD_DIR=$work/fresh-build run $args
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
[ -e "$work/fresh-build" ] && fail "a refused command line made $work/fresh-build: $(ls "$work/fresh-build")"

# Command lines taken, as the command's run gets them: the trace's words for the service, the
# phone, the picture's moment (the panel takes the trace options as run, shot and watch do).
ACCEPTED=(
  "panel --speed 2 --trace $work/rec.csv|trace_words=['--speed', '2'] port=8040 bind=127.0.0.1"
  "panel --trace $work/rec.csv --loop --units mg --port 0|trace_words=['--units', 'mg', '--loop'] port=0"
  "watch --trace $work/rec.csv --from 1.5 --to 3 --for 2|trace_words=['--from', '1.5', '--to', '3'] seconds=2.0"
  "watch --listen 127.0.0.1:8041 --save $work/live.csv|phone=('listen', '127.0.0.1:8041') trace_words=[]"
  "run --phyphox http://127.0.0.1:8080|phone=('phyphox', 'http://127.0.0.1:8080')"
  "shot $work/pic.png --trace $work/rec.csv --at 2.5 --speed 4|out=$work/pic.png at=2.5 trace_words=['--speed', '4']"
  "shot $work/pic.png $work/s.scenario|scenario=$work/s.scenario trace=None"
  "plot $work/rec.csv $work/out.png|log=$work/rec.csv out=$work/out.png"
  "test -R tools -j 3|rest=['-R', 'tools', '-j', '3']"
  "service --demo --ack|rest=['--demo', '--ack']"
)
parsed() {
  PYTHONPATH=$(dirname "$SCRIPT")/tools /usr/bin/python3 -B - "$@" <<'PY'
import sys
from vantrelix import cli
args = cli.parse(sys.argv[1].split())
print(" ".join("%s=%s" % (k, getattr(args, k, "(none)")) for k in sys.argv[2].split()))
PY
}
for entry in "${ACCEPTED[@]}"; do
  IFS='|' read -r args want <<<"$entry"
  names=$(sed -E 's/=(\[[^]]*\]|\([^)]*\)|[^ ]*)//g' <<<"$want")
  got=$(parsed "$args" "$names" 2>&1)
  [ "$got" = "$want" ] || fail "'$args' is parsed as '$got', not '$want'"
done

# run without a terminal says so at once, before it builds or makes anything.
VANTRELIX_BUILD_DIR=$work/fresh-build run run
[ "$rc" -ne 0 ] && [[ $err == *"run needs a terminal"* ]] || fail "run without a terminal: exit $rc, '$err'"
[ -e "$work/fresh-build" ] && fail "run without a terminal made $work/fresh-build: $(ls "$work/fresh-build")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "ok: help for ${#COMMANDS[@]} commands, ${#UNKNOWN[@]} unknown ones, ${#ERRORS[@]} refused command lines," \
  "${#ACCEPTED[@]} taken, run without a terminal"
