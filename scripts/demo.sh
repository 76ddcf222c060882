#!/usr/bin/env bash
# Builds zelk with the audio libraries and runs a short session on the
# emulated player: a small album folder (two WAV songs and a cover picture)
# synced onto a fresh player, where the songs are prepared as MP3 and the
# picture is left out; the sync run again, which keeps everything; one song
# downloaded back.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
# The audio libraries as the test command installs them: the first program
# a newcomer runs can make a collection playable.
need_packages "the demo" cmake g++ make \
    libavformat-dev libavcodec-dev libswresample-dev libavutil-dev libmp3lame-dev libtag1-dev pkg-config
# GoogleTest is not needed here: without it the tests are skipped, which
# the configure step says in one line.
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target zelk zelk-emu
demo=build/demo
rm -rf "$demo" && mkdir -p "$demo/album"
# A WAV of $2 seconds of a $3 Hz tone, 22.05 kHz mono, 16 bits.
wav() {
    LC_ALL=C awk -v seconds="$2" -v hz="$3" 'function le(v, n) { for (; n > 0; n--) { printf "%c", v % 256; v = int(v / 256) } }
    BEGIN {
        rate = 22050; count = int(seconds * rate)
        printf "RIFF"; le(36 + 2 * count, 4); printf "WAVEfmt "; le(16, 4); le(1, 2); le(1, 2)
        le(rate, 4); le(2 * rate, 4); le(2, 2); le(16, 2); printf "data"; le(2 * count, 4)
        for (i = 0; i < count; i++) { v = int(8000 * sin(6.2831853 * hz * i / rate)); le(v < 0 ? v + 65536 : v, 2) }
    }' >"$1"
}
wav "$demo/album/01 morning.wav" 3 440
wav "$demo/album/02 evening.wav" 2 330
printf '\xff\xd8\xff\xe0 not a song, a cover picture\n' >"$demo/album/cover.jpg"
zelk() { build/zelk -e "$demo/player.img" "$@"; }
set +e
echo "(a never-initialized player holds no directory yet, so its first read says \"invalid directory checksum, initialization recommended\"; -in writes one)"
echo "$ zelk -e $demo/player.img -in -s $demo/album -d"
zelk -in -s "$demo/album" -d
status=$?
echo "(exit status $status; 1 means the run completed. The WAV songs were prepared as MP3, the cover left out.)"
echo "$ zelk -e $demo/player.img -s $demo/album"
zelk -s "$demo/album"
echo "(exit status $?; the player holds the album already: nothing is sent)"
mkdir -p "$demo/back"
echo "$ zelk -e $demo/player.img -g \"$demo/back/01 morning.mp3\""
zelk -g "$demo/back/01 morning.mp3"
echo "(exit status $?)"
set -e
# An MPEG-1 Layer III frame header from the first byte: what the player plays.
[ "$(head -c 2 "$demo/back/01 morning.mp3" | od -An -tx1 | tr -d ' \n')" = fffb ] &&
    echo "01 morning.mp3 came back as MP3 audio from its first byte"
[ "$status" -eq 1 ]
