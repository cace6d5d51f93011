#!/usr/bin/env bash
# The wine prefixes of ./vantrelix in a build folder of their own: a prefix made from the base
# shares only wine's stand-ins for its modules with it and has its own registry, users' folders and
# settings, so that what runs in it changes nothing of the base; a base from another wine is made
# again and every prefix from it with it; a prefix a run holds is left alone; a write through a
# shared file fails the command that used the prefix, naming the file, and the next one makes the
# base again; clean removes the prefixes and the logs and says what it freed.
set -uo pipefail

SCRIPT=${1:?usage: prefix_test.sh VANTRELIX BUILD_DIR}
BUILD=${2:?usage: prefix_test.sh VANTRELIX BUILD_DIR}
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A build folder beside the real one (hard links need the same file system), with a program in
# bin/ that clean must keep.
work=$(mktemp -d "$BUILD/infra-prefixes.XXXXXX")
trap 'for p in "$work"/wine/*/; do WINEPREFIX=${p%/} wineserver -k >/dev/null 2>&1; done; rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/logs"
echo program >"$work/bin/kept.exe"
echo log >"$work/logs/old.log"
export VANTRELIX_BUILD_DIR=$work WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
wine_root=$work/wine
base=$wine_root/base one=$wine_root/one

vantrelix() { "$SCRIPT" "$@" >"$work/out" 2>"$work/err" </dev/null; rc=$?; out=$(cat "$work/out" "$work/err"); }
inode() { stat -c %i "$1" 2>/dev/null; }
# Size, time and inode of every file of a prefix, the registry's included.
listing() { (cd "$1" && find . -type f -printf '%P %s %T@ %i\n' | sort); }

# The base of this folder starts as a prefix made from the suite's base, as ./vantrelix makes one
# (a base is made with wineboot once below, after the wine change).
seed=infra-seed-$$
VANTRELIX_BUILD_DIR=$BUILD "$SCRIPT" _prefix "$seed" >/dev/null 2>&1 </dev/null ||
  { fail "no prefix from the suite's base"; exit 1; }
mkdir -p "$wine_root"
mv "$BUILD/wine/$seed" "$base"

vantrelix _prefix one
[ "$rc" -eq 0 ] || { fail "_prefix one exits $rc: $out"; exit 1; }

# What is shared: wine's stand-ins for its modules, in C:\windows and C:\Program Files, each the
# base's own file.
shared=$(wc -l <"$base/.vantrelix-shared")
[ "$shared" -ge 300 ] || fail "only $shared files are shared"
outside=$(grep -Ev '^drive_c/(windows|Program Files)/.*\.(dll|exe|drv|sys|ocx|acm|cpl|tlb|ax|ds|msstyles|com)$' "$base/.vantrelix-shared" | head -3)
[ -n "$outside" ] && fail "a shared file that is not one of wine's modules: $outside"
grep -qx 'drive_c/windows/system32/kernel32.dll' "$base/.vantrelix-shared" || fail "kernel32.dll is not shared"
unshared=0
while read -r f; do
  [ "$(inode "$base/$f")" = "$(inode "$one/$f")" ] || unshared=$((unshared + 1))
done <"$base/.vantrelix-shared"
[ "$unshared" -eq 0 ] || fail "$unshared of the shared files are copies"
# What is its own: everything else, a file of its own for every file of the base.
for f in system.reg user.reg userdef.reg .update-timestamp .vantrelix-wine drive_c/windows/win.ini drive_c/windows/system.ini \
    drive_c/windows/system32/locale.nls; do
  [ -f "$one/$f" ] || { fail "$f is missing"; continue; }
  [ "$(inode "$base/$f")" != "$(inode "$one/$f")" ] || fail "$f is the base's file, not a copy"
done
[ "$(readlink "$one/dosdevices/c:")" = ../drive_c ] || fail "C: of the prefix is $(readlink "$one/dosdevices/c:")"
for p in "$base" "$one"; do
  [ "$(cat "$p/.update-timestamp")" = disable ] || fail "$p updates itself when wine changes: $(cat "$p/.update-timestamp")"
done
[ -d "$one/drive_c/users" ] && [ "$(inode "$base/drive_c/users")" != "$(inode "$one/drive_c/users")" ] ||
  fail "the users' folders are not the prefix's own"

# Programs in the prefix change the prefix only.
before=$(listing "$base")
(
  export WINEPREFIX=$one
  wine reg add 'HKCU\Software\VantrelixPrefixTest' /v Mark /d one /f
  wine cmd /c 'echo x> C:\windows\temp\mark.txt'
  wine cmd /c 'echo x>> C:\windows\win.ini'
  wineserver -w
) >/dev/null 2>&1
[ "$(listing "$base")" = "$before" ] || fail "running programs in a prefix changed the base: $(diff <(echo "$before") <(listing "$base") | head -4)"
grep -q VantrelixPrefixTest "$one/user.reg" || fail "the prefix's registry did not keep the key"
[ -f "$one/drive_c/windows/temp/mark.txt" ] || fail "the file written in the prefix is not there"

# A second prefix is made again when its record differs from the base's (an interrupted make, a
# base from another wine), and left alone while a run holds it.
vantrelix _prefix two
two=$wine_root/two
printf "wine-0.1 (older)\nmade then\n" >"$two/.vantrelix-wine"
exec 8>"$two/vantrelix-session.lock"
flock 8
vantrelix _prefix two
[ "$rc" -ne 0 ] && [[ $out == *"a run holds it"* ]] || fail "a held prefix from another wine was not refused (exit $rc): $out"
[ "$(head -n 1 "$two/.vantrelix-wine")" = "wine-0.1 (older)" ] || fail "the held prefix was made again"
vantrelix clean
[ "$rc" -ne 0 ] && [[ $out == *"a run holds"*"nothing removed"* ]] || fail "clean with a held prefix: exit $rc: $out"
[ -d "$two" ] && [ -f "$work/logs/old.log" ] || fail "a refused clean removed something"
exec 8>&-
vantrelix _prefix two
[ "$rc" -eq 0 ] && cmp -s "$base/.vantrelix-wine" "$two/.vantrelix-wine" || fail "a prefix from another wine was not made again: $out"
[ "$(inode "$base/drive_c/windows/system32/kernel32.dll")" = "$(inode "$two/drive_c/windows/system32/kernel32.dll")" ] ||
  fail "the prefix made again does not share the base's files"

# A base from another wine: made again, and with it the prefixes made from the old one.
old_kernel=$(inode "$base/drive_c/windows/system32/kernel32.dll")
printf "wine-0.1 (older)\nmade then\n" >"$base/.vantrelix-wine"
vantrelix _prefix one
[ "$rc" -eq 0 ] || fail "_prefix after a wine change exits $rc: $out"
[[ $out == *"from another wine"*"making them again"* ]] || fail "a wine change was not reported: $out"
new_kernel=$(inode "$base/drive_c/windows/system32/kernel32.dll")
[ "$new_kernel" != "$old_kernel" ] || fail "the base was not made again"
[ "$(inode "$one/drive_c/windows/system32/kernel32.dll")" = "$new_kernel" ] || fail "the prefix was not made again from the new base"
grep -q VantrelixPrefixTest "$one/user.reg" && fail "the prefix made again kept the old registry"
[ -e "$two" ] && fail "a prefix of the old base was kept: it would hold the old base's files"

# The tests' emulator: without WINEPREFIX (test discovery, a bare ctest) a program runs in the
# base; in another prefix, ~/.wine above all, it does not run; a prefix of the build that is
# missing is made first.
emulator=$(dirname "$SCRIPT")/cmake/wine-test.sh
got=$(env -u WINEPREFIX "$emulator" "$work" cmd /c 'echo %WINEPREFIX%' 2>&1 | tr -d '\r')
[[ $got == *"$base"* ]] || fail "without WINEPREFIX a test program ran in '$got', not the base"
for other in "$HOME/.wine" "$work/elsewhere/wine" "$wine_root/one/drive_c"; do
  got=$(WINEPREFIX=$other "$emulator" "$work" cmd /c 'echo ran' 2>&1)
  rc=$?
  [ "$rc" -ne 0 ] && [[ $got != *ran* ]] && [[ $got == *"not one of"* ]] ||
    fail "WINEPREFIX=$other: exit $rc: $got"
done
got=$(WINEPREFIX=$wine_root/three "$emulator" "$work" cmd /c 'echo ran' 2>&1 | tr -d '\r')
[[ $got == *ran* ]] && cmp -s "$base/.vantrelix-wine" "$wine_root/three/.vantrelix-wine" ||
  fail "a missing prefix was not made before the program ran: $got"

# A write through a shared file, from inside a prefix while a command uses it: the command fails
# at its end naming the file, and the next command makes the base and its prefixes again. The
# base here is this folder's own, made by wineboot above: the write reaches no other base.
for program in gsensor-service.exe vantrelix.exe vantrelix-probe.exe HTCSensorSDK.dll HTCAPI.dll; do
  ln -s "$BUILD/bin/$program" "$work/bin/$program"
done
# until SECONDS FILE PATTERN: until FILE has a line matching PATTERN, at most SECONDS.
until_line() {
  local deadline=$((SECONDS + $1))
  until grep -q "$3" "$2" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}
# write_through PREFIX FILE: copies win.ini onto FILE of C:\windows in PREFIX; fails, with what
# cmd said and its exit status in $written, unless the base's FILE changed with it. cmd writes into a
# file, not a pipe, and without the service's input (fd 7): a program of wine's that it starts (wine's
# own services, in a prefix where none run yet) keeps both, and would hold a pipe open.
write_through() {
  local before rc=0
  before=$(shared_size "$2")
  WINEPREFIX=$1 wine cmd /c "copy /y C:\\windows\\win.ini C:\\windows\\$2" \
    </dev/null >"$work/copy-out" 2>&1 7>&- || rc=$?
  [ "$(shared_size "$2")" != "$before" ] && return 0
  written="cmd exits $rc: $(tr -d '\r' <"$work/copy-out"); in the prefix $(stat -c '%s bytes, inode %i, %h links' \
"$1/drive_c/windows/$2"), in the base $(stat -c '%s bytes, inode %i, %h links' "$base/drive_c/windows/$2")"
  return 1
}
shared_size() { stat -c %s "$base/drive_c/windows/$1"; }

# The shell's end: ./vantrelix service in prefix one.
size=$(shared_size notepad.exe)
mkfifo "$work/service-in"
VANTRELIX_PREFIX=$one VANTRELIX_SKIP_BUILD=1 "$SCRIPT" service --ack <"$work/service-in" \
  >"$work/service-out" 2>"$work/service-err" &
service=$!
exec 7>"$work/service-in"
if until_line 90 "$work/service-out" '^ready'; then
  write_through "$one" notepad.exe || fail "the copy onto notepad.exe in prefix one did not reach the base: $written"
fi
echo quit >&7
exec 7>&-
wait "$service"
rc=$?
out=$(cat "$work/service-err")
[ "$rc" -ne 0 ] && [[ $out == *"wine/one/drive_c/windows/notepad.exe was written"*"the next command makes them again"* ]] ||
  fail "service after a write through notepad.exe exits $rc: $out"

# The next command, watch, makes the base again first (prefix one, made from the old one, goes
# with it), then fails at the end of its session (tools/vantrelix/session.py) when its own prefix
# wrote through.
old_kernel=$(inode "$base/drive_c/windows/system32/kernel32.dll")
VANTRELIX_SKIP_BUILD=1 "$SCRIPT" watch </dev/null >"$work/watch-out" 2>"$work/watch-err" &
watch=$!
if until_line 120 "$work/watch-out" '^0\.000  '; then
  [ "$(shared_size notepad.exe)" = "$size" ] || fail "the base made again still has the written notepad.exe"
  [ "$(inode "$base/drive_c/windows/system32/kernel32.dll")" != "$old_kernel" ] || fail "the base was not made again"
  [ -e "$one" ] && fail "prefix one of the old base was kept"
  write_through "$wine_root/watch" regedit.exe || fail "the copy onto regedit.exe in the watch's prefix did not reach the base: $written"
fi
kill -TERM "$watch"
wait "$watch"
rc=$?
out=$(cat "$work/watch-err")
[[ $out == *"notepad.exe was written"*"making them again"* ]] || fail "watch did not make the written base again: $out"
[ "$rc" -ne 0 ] && [[ $out == *"wine/watch/drive_c/windows/regedit.exe was written"*"the next command makes them again"* ]] ||
  fail "watch after a write through regedit.exe exits $rc: $out"

# clean: the prefixes and the logs go, the programs stay; it says what it freed.
vantrelix clean
[ "$rc" -eq 0 ] || fail "clean exits $rc: $out"
[[ $out =~ [1-9][0-9]*\ MB\ freed ]] || fail "clean does not say what it freed: $out"
[ ! -e "$wine_root" ] && [ ! -e "$work/logs" ] || fail "clean left $(ls "$work")"
[ -f "$work/bin/kept.exe" ] || fail "clean removed the programs"
vantrelix clean
[ "$rc" -eq 0 ] && [[ $out == *"no wine prefixes or logs"* ]] || fail "a second clean: exit $rc: $out"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "ok: $shared files shared with the base, the rest the prefix's own; remade on a wine change; clean"
