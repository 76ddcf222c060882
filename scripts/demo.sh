#!/usr/bin/env bash
# Builds zelk and runs a short session on the emulated player: initialize,
# upload two files, list, download one back and compare.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
need_packages "the demo" cmake g++ make
# GoogleTest is not needed here: without it the tests are skipped, which
# the configure step says in one line.
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target zelk zelk-emu
demo=build/demo
rm -rf "$demo" && mkdir -p "$demo"
head -c 70000 /dev/urandom >"$demo/song1.mp3"
head -c 32768 /dev/urandom >"$demo/song2.mp3"
set +e
echo "(a never-initialized player holds no directory yet, so its first read says \"invalid directory checksum, initialization recommended\"; -in writes one)"
echo "$ zelk -e $demo/player.img -in -u $demo/song1.mp3 $demo/song2.mp3 -d"
build/zelk -e "$demo/player.img" -in -u "$demo/song1.mp3" "$demo/song2.mp3" -d
status=$?
echo "(exit status $status; 1 means the run completed)"
mkdir -p "$demo/back"
echo "$ zelk -e $demo/player.img -g $demo/back/song1.mp3"
build/zelk -e "$demo/player.img" -g "$demo/back/song1.mp3"
echo "(exit status $?)"
set -e
cmp "$demo/song1.mp3" "$demo/back/song1.mp3" && echo "song1.mp3 came back byte for byte"
[ "$status" -eq 1 ]
