#!/usr/bin/env bash
# Every include of the programs' sources runs one way, down the layers:
# command line -> sync -> recovery -> file system (and audio) -> link ->
# port -> api. The emulator sits beside the port and only the programs that
# install it include it; the trace decoder stands alone. The shared type
# headers and the device object's declaration may be included anywhere.
# Prints every include that runs the wrong way; status 1 when there is one.
set -u
cd "${1:-$(dirname "$0")/..}" || exit 2

rank() {
    case $1 in
    zelk/app.cpp | emu/zelk_emu.cpp) echo 90 ;;
    zelk/cli/*) echo 60 ;;
    zelk/sync/*) echo 50 ;;
    zelk/recovery/*) echo 40 ;;
    zelk/audio/*) echo 35 ;;
    zelk/fs/*) echo 30 ;;
    zelk/link/* | zelk/zelk.cpp) echo 20 ;;
    port/*) echo 10 ;;
    emu/*) echo 11 ;;
    decode/*) echo 12 ;;
    api/*) echo 0 ;;
    *) echo -1 ;;
    esac
}
shared() {
    case $1 in
    zelk/std.h | zelk/binary.h | zelk/zelk.h | zelk/geometry.h) return 0 ;;
    esac
    return 1
}

status=0
while IFS= read -r file; do
    if shared "$file"; then
        # The device object holds the directory image as its first member:
        # its declaration needs the block's format and nothing else.
        while IFS= read -r inc; do
            shared "$inc" || [ "$inc" = zelk/fs/dirblock.h ] || { echo "$file includes $inc"; status=1; }
        done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
        continue
    fi
    from=$(rank "$file")
    [ "$from" -ge 0 ] || { echo "$file: in no layer"; status=1; continue; }
    while IFS= read -r inc; do
        shared "$inc" && continue
        to=$(rank "$inc")
        ok=1
        if [ "$to" -lt 0 ]; then
            ok=0
        elif [ "${file%/*}" = "${inc%/*}" ]; then
            ok=1
        elif [ "$from" -eq 90 ]; then
            ok=1
        elif [ "$from" -ge 10 ] && [ "$from" -le 12 ]; then
            # beside one another: only the emulator's backend seam
            [ "$to" -eq 0 ] || { [ "$from" -eq 11 ] && [ "$inc" = port/backend.h ]; } || ok=0
        elif [ "$to" -eq 11 ] || [ "$to" -eq 12 ] || [ "$to" -ge "$from" ]; then
            ok=0
        fi
        [ "$ok" -eq 1 ] || { echo "$file includes $inc"; status=1; }
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files 'zelk/*' 'port/*' 'emu/*' 'decode/*' 'api/*' | grep -E '\.(h|cpp)$')
exit $status
