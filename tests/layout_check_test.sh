#!/usr/bin/env bash
# The map check on a small tree of its own: a source file without its line
# fails, as does a line for a file that is gone; a map that keeps up passes.
#
# usage: layout_check_test.sh SOURCE_DIR
set -euo pipefail

check=$(cd "$1" && pwd)/scripts/check-layout.sh
# shellcheck source-path=SCRIPTDIR source=support/check_sandbox.sh
. "$(dirname "$0")/support/check_sandbox.sh" layout

cd "$work"
git init -q .
mkdir -p zelk/fs emu doc
touch zelk/app.cpp zelk/fs/upload.cpp emu/emuport.h
git add zelk emu

run() {
    status=0
    out=$(bash "$check" "$work" 2>&1) || status=$?
}

printf -- '- `zelk/app.cpp`: main.\n- `emu/emuport.h`: the emulator.\n' >doc/layout.md
run
[ "$status" -eq 1 ] || fail "a file without its line passed: $out"
[ "$out" = "zelk/fs/upload.cpp: not in doc/layout.md" ] || fail "unexpected report: $out"

# A mention in passing is not a line of the map.
printf -- '- `zelk/app.cpp`: main, beside `zelk/fs/upload.cpp`.\n- `emu/emuport.h`: the emulator.\n' >doc/layout.md
run
[ "$status" -eq 1 ] || fail "a mention in passing counted as the file's line: $out"

printf -- '- `zelk/app.cpp`: main.\n- `zelk/fs/upload.cpp`: upload.\n- `emu/emuport.h`: the emulator.\n' >doc/layout.md
run
[ "$status" -eq 0 ] || fail "a map that keeps up failed: $out"
[ -z "$out" ] || fail "a map that keeps up printed: $out"

printf -- '- `zelk/fs/gone.cpp`: a file since removed.\n' >>doc/layout.md
run
[ "$status" -eq 1 ] || fail "a line for a missing file passed: $out"
[ "$out" = "doc/layout.md names zelk/fs/gone.cpp, which does not exist" ] || fail "unexpected report: $out"

rm doc/layout.md
run
[ "$status" -eq 1 ] || fail "a missing map passed: $out"

echo "map check: missing lines, lines of removed files and a missing map fail"
