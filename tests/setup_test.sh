#!/usr/bin/env bash
# The set-up a fresh clone goes through: the package check of the README's
# commands, and a configure without GoogleTest, which must still build the
# programs and say in one line that the tests are skipped.
#
# usage: setup_test.sh SOURCE_DIR
set -euo pipefail

source_dir=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-setup.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# --- the package check --------------------------------------------------------
# Run in a subshell with the user id given; "id -u" is the only thing that
# tells root from a user, and apt-get must not run in a test.
check() {
    local uid=$1
    shift
    (
        id() { echo "$uid"; }
        apt-get() { echo "apt-get called: $*"; }
        . "$source_dir/scripts/packages.sh"
        need_packages "the check" "$@"
        echo "went on"
    )
}

present=$(dpkg-query -W -f='${Package}\n' bash) || fail "dpkg-query cannot see bash"
missing=zelk-no-such-package-for-the-test

out=$(check 1000 "$present" 2>&1) || fail "installed packages stopped a user: $out"
[ "$out" = "went on" ] || fail "installed packages printed something: $out"

status=0
out=$(check 1000 "$present" "$missing" 2>&1) || status=$?
[ "$status" -eq 1 ] || fail "a missing package did not stop a user (status $status): $out"
grep -qxF "apt-get install $missing" <<<"$out" || fail "no exact apt-get line for a user: $out"
! grep -q "went on\|apt-get called" <<<"$out" || fail "a user went on or ran apt-get: $out"

out=$(check 0 "$present" "$missing" 2>&1) || fail "root stopped on a missing package: $out"
grep -qF "apt-get called: install -y -q $missing" <<<"$out" || fail "root did not install only what is missing: $out"
grep -q "went on" <<<"$out" || fail "root did not go on after installing: $out"
echo "package check: users are told the apt-get line, root installs what is missing"

# --- a configure without GoogleTest ---------------------------------------------
cmake -S "$source_dir" -B "$work/build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DZELK_BENCH=OFF \
    >"$work/configure.out" 2>"$work/configure.err" || fail "configure without GoogleTest failed: $(cat "$work/configure.err")"
notice=$(grep -c "GoogleTest not found: tests skipped" "$work/configure.err" || true)
[ "$notice" -eq 1 ] || fail "expected one line about skipped tests, got $notice: $(cat "$work/configure.err")"
[ ! -e "$work/build/tests" ] || fail "tests configured without GoogleTest"
targets=$(cmake --build "$work/build" --target help 2>&1) || fail "no target list: $targets"
grep -qE '^\.\.\. zelk( |$)' <<<"$targets" || fail "no zelk target without GoogleTest: $targets"
echo "configure without GoogleTest: programs kept, tests skipped with one line"

# --- a configure without the audio libraries ------------------------------------
# pkg-config hidden, FFmpeg and TagLib are not found: the configure must say
# so in one line, and zelk must build without them.
cmake -S "$source_dir" -B "$work/build-noaudio" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DZELK_BENCH=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON \
    >"$work/configure-noaudio.out" 2>"$work/configure-noaudio.err" ||
    fail "configure without the audio libraries failed: $(cat "$work/configure-noaudio.err")"
notice=$(grep -c "FFmpeg, LAME or TagLib not found: --prepare disabled" "$work/configure-noaudio.err" || true)
[ "$notice" -eq 1 ] || fail "expected one line about audio, got $notice: $(cat "$work/configure-noaudio.err")"
! grep -rq "ZELK_HAVE_AUDIO" "$work/build-noaudio/CMakeFiles/zelkcore.dir/flags.make" ||
    fail "ZELK_HAVE_AUDIO defined without the audio libraries"
cmake --build "$work/build-noaudio" -j2 --target zelk >"$work/build-noaudio.out" 2>&1 ||
    fail "zelk did not build without the audio libraries: $(tail -n 20 "$work/build-noaudio.out")"
echo "configure without the audio libraries: zelk builds, one line says preparation is off"
