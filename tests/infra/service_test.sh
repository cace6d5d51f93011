#!/usr/bin/env bash
# ./vantrelix service: the simulated handset's service in this terminal, in the run's prefix (here
# one of the test's own): it answers what is typed, ends at quit, and refuses to start beside a
# run that holds the prefix. And the command line of service, dist and clean.
set -uo pipefail

SCRIPT=${1:?usage: service_test.sh VANTRELIX BUILD_DIR}
BUILD=${2:?usage: service_test.sh VANTRELIX BUILD_DIR}
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
work=$(mktemp -d)
prefix=$BUILD/wine/infra-service
trap 'WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1; rm -rf "$work"' EXIT
export VANTRELIX_PREFIX=$prefix VANTRELIX_SKIP_BUILD=1 VANTRELIX_BUILD_DIR=$BUILD

# The help of each command, and its refused arguments.
for cmd in service dist clean; do
  out=$("$SCRIPT" help "$cmd" 2>&1)
  [[ $out == "usage: ./vantrelix $cmd"* ]] || fail "help $cmd: ${out%%$'\n'*}"
  "$SCRIPT" --help | grep -qE "^  $cmd( |$)" || fail "--help does not list $cmd"
done
for args in "dist now" "clean now"; do
  # shellcheck disable=SC2086
  "$SCRIPT" $args >"$work/out" 2>"$work/err" </dev/null
  rc=$?
  [ "$rc" -ne 0 ] && grep -q "^vantrelix: ${args%% *} takes no arguments" "$work/err" ||
    fail "'$args' exits $rc: $(head -1 "$work/err")"
done

# Commands typed to it are answered here; quit ends it with exit 0. The service's answers are
# Windows lines (CR LF).
start=$SECONDS
printf 'sync one\npose landscape\nbogus\nsync two\nquit\n' |
  timeout 90 "$SCRIPT" service --ack >"$work/out" 2>"$work/err"
rc=$?
tr -d '\r' <"$work/out" >"$work/lines"
[ "$rc" -eq 0 ] || fail "service exits $rc: $(tail -3 "$work/err")"
for line in ready "sync one" "ok 2" "error 3" "sync two"; do
  grep -qx "$line" "$work/lines" || fail "the service did not say '$line': $(tr '\n' '|' <"$work/lines")"
done
grep -q "line 3: .*bogus" "$work/err" || fail "the refused line is not named on stderr: $(tail -2 "$work/err")"
[ "$((SECONDS - start))" -lt 60 ] || fail "the service took $((SECONDS - start)) s to answer and end"

# Beside a run that holds the prefix: refused, and no service started.
exec 8>"$prefix/vantrelix-session.lock"
flock 8
printf 'sync held\nquit\n' | timeout 60 "$SCRIPT" service --ack >"$work/out" 2>"$work/err"
rc=$?
exec 8>&-
[ "$rc" -ne 0 ] || fail "service beside a run exits 0"
grep -q "another run holds" "$work/err" || fail "service beside a run says: $(head -1 "$work/err")"
grep -q "sync held" "$work/out" && fail "a service started beside the run"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "ok: service answers in its console, ends at quit, refuses a held prefix; help and usage"
