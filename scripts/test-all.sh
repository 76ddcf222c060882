#!/usr/bin/env bash
# Builds and runs every test: first installs what is missing (as root) or
# says what to install, then the fuzzers for a bounded time, then a
# warnings-as-errors build with all tests, then the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer; the tests run in a folder
# of their own and must leave nothing behind.
set -euo pipefail
cd "$(dirname "$0")/.."
# The compilers and the fuzzer runtime, GoogleTest, groff and man for the
# manual pages, dpkg-dev, file and lintian for the Debian package, zsh for
# its completion script, FFmpeg, LAME and TagLib for audio preparation.
. scripts/packages.sh
need_packages "the test command" cmake g++ make clang libclang-rt-14-dev libgtest-dev libgmock-dev \
    groff-base man-db dpkg-dev file lintian zsh \
    libavformat-dev libavcodec-dev libswresample-dev libavutil-dev libmp3lame-dev libtag1-dev pkg-config
jobs=$(nproc)

# Fuzzing: directory images fed to every operation that reads them, command
# lines fed to the parser, emulator image files fed to their loader,
# directory blocks read from the player, and register traces fed to their
# decoder.
# Seconds per target: ZELK_FUZZ_SECONDS, else as listed.
CXX=clang++ cmake -S . -B build-fuzz -DZELK_WERROR=ON -DZELK_FUZZ=ON -DZELK_SANITIZE=ON -DZELK_TESTS=OFF -DZELK_BENCH=OFF
cmake --build build-fuzz -j"$jobs"
for fuzzer in cmdline:60 directory:60 emuimage:30 dirread:30 decode:30 hostcopy:25 chains:25 audio:20; do
  target=${fuzzer%%:*}
  mkdir -p "build-fuzz/corpus-$target"
  log="build-fuzz/fuzz_$target.log"
  if ! "build-fuzz/fuzz/fuzz_$target" -max_total_time="${ZELK_FUZZ_SECONDS:-${fuzzer#*:}}" -rss_limit_mb=4096 \
    -artifact_prefix=build-fuzz/ "build-fuzz/corpus-$target" "fuzz/corpus/$target" >"$log" 2>&1; then
    cat "$log"
    echo "fuzz_$target failed; the input that shows it is in build-fuzz/"
    exit 1
  fi
  echo "fuzz_$target: $(tail -n 1 "$log")"
done

# What lies where no test may leave anything: the zelk folders of the real
# home and zelk-* in /tmp.
real_home=$HOME
outside_files() {
    find "$real_home/.local/state/zelk" "$real_home/.cache/zelk" -mindepth 1 2>/dev/null || true
    find /tmp -maxdepth 1 -name 'zelk-*' 2>/dev/null || true
}

# Runs the tests of one build tree with HOME, the state and cache folders
# and TMPDIR in a fresh folder of their own, which must be empty again
# afterwards; nothing may have appeared outside it either.
run_tests() {
    local tree=$1 sandbox before left status=0
    # In /tmp and open to all: the set-user-id tests run a copy from in here
    # as another user, who must reach it.
    sandbox=$(mktemp -d /tmp/test-all.XXXXXX)
    chmod 0755 "$sandbox"
    mkdir "$sandbox/home" "$sandbox/state" "$sandbox/cache" "$sandbox/tmp"
    before=$(outside_files | sort)
    HOME=$sandbox/home XDG_STATE_HOME=$sandbox/state XDG_CACHE_HOME=$sandbox/cache TMPDIR=$sandbox/tmp \
        ctest --test-dir "$tree" --output-on-failure -j"$jobs" || status=$?
    left=$(
        cd "$sandbox" && find . -mindepth 2 | sort
        comm -13 <(echo "$before") <(outside_files | sort)
    )
    rm -rf "$sandbox"
    if [ -n "$left" ]; then
        echo "the tests of $tree left behind:"
        sed 's/^/  /' <<<"$left"
        exit 1
    fi
    [ "$status" -eq 0 ] || exit "$status"
    echo "the tests of $tree left nothing behind"
}

cmake -S . -B build -DZELK_WERROR=ON
cmake --build build -j"$jobs"
run_tests build

cmake -S . -B build-sanitize -DZELK_WERROR=ON -DZELK_SANITIZE=ON -DZELK_BENCH=OFF
cmake --build build-sanitize -j"$jobs"
run_tests build-sanitize
