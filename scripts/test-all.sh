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

# Where no test may leave anything besides its own folder: /tmp and the
# real home. Where the system allows it (as root, or as a user with user
# namespaces), the tests run in a mount namespace with a /tmp of their own
# and the real home under a layer that takes every write: what other
# processes do in the real /tmp and home does not count, and whatever a test
# writes there shows. Elsewhere only what this user made while the suite ran
# counts: new zelk-* in /tmp and new files in the real home's zelk folders
# (a zelk of the user's own run meanwhile would show there too).
real_home=$(cd "$HOME" 2>/dev/null && pwd -P || echo "$HOME")
repo=$(pwd -P)
uid=$(id -u)
gid=$(id -g)

# Inside the new mount namespace: replaces /tmp and the real home, puts the
# repository back where they cover it, and runs the command as the user
# who started the suite.
# usage: private_mounts SANDBOX REPO HOME UID GID COMMAND...
private_mounts() {
    set -e
    local sandbox=$1 repo=$2 home=$3 uid=$4 gid=$5 layer
    shift 5
    layer="lowerdir=$home,upperdir=$sandbox/home-upper,workdir=$sandbox/home-work"
    # A user's own namespace keeps the layer's bookkeeping in user.* attributes.
    [ "$uid" -eq 0 ] || layer+=,userxattr
    mount --rbind "$repo" "$sandbox/repository"
    mount -t overlay overlay -o "$layer" "$home"
    case $repo/ in
        "$home"/*) mount --rbind "$sandbox/repository" "$repo" ;;
        /tmp/*)
            mkdir -p "$sandbox/tmp${repo#/tmp}"
            mount --rbind "$sandbox/repository" "$sandbox/tmp${repo#/tmp}"
            ;;
    esac
    mount --rbind "$sandbox/tmp" /tmp
    cd "$repo"
    if [ "$uid" -eq 0 ]; then
        exec "$@"
    fi
    exec unshare --user --map-user="$uid" --map-group="$gid" -- "$@"
}

# Runs a command through private_mounts in a mount namespace of its own.
# usage: in_private SANDBOX COMMAND...
in_private() {
    local sandbox=$1 namespace=(unshare --mount --propagation private)
    shift
    [ "$uid" -eq 0 ] || namespace=(unshare --user --map-root-user --mount --propagation private)
    "${namespace[@]}" -- bash -c "$(declare -f private_mounts)"'; private_mounts "$@"' private_mounts \
        "$sandbox" "$repo" "$real_home" "$uid" "$gid" "$@"
}

# The tests that did not run here, each with the reason it gave (ctest
# lists them without).
show_skipped() {
    local log=$1/Testing/Temporary/LastTest.log
    [ -f "$log" ] || return 0
    awk '
        /^[0-9]+\/[0-9]+ Test: / { name = $3 }
        /^[^ ]+:[0-9]+: Skipped$/ { reading = 1; reason = ""; next }
        reading && /^\[  SKIPPED \]/ {
            reading = 0
            skipped[++count] = name ": " (reason == "" ? "(no reason given)" : reason)
            next
        }
        reading { reason = reason (reason == "" ? "" : " ") $0 }
        END {
            if (count) print count " tests skipped here:"
            for (i = 1; i <= count; i++) print "  " skipped[i]
        }
    ' "$log"
}

# Without a private run: the zelk files of the real home and zelk-* in
# /tmp; with find's tests given, only those that pass them.
outside_files() {
    find "$real_home/.local/state/zelk" "$real_home/.cache/zelk" -mindepth 1 "$@" 2>/dev/null || true
    find /tmp -maxdepth 1 -name 'zelk-*' "$@" 2>/dev/null || true
}

# What a private run left in its /tmp and in the layer over the real home,
# as paths outside; the tests' folder and the repository's place in /tmp
# are their own.
private_leftovers() {
    local sandbox=$1 path own
    own=$(
        printf '%s\n' "$sandbox" "$sandbox"/{home,state,cache,tmp}
        path=$repo
        while [[ $path == /tmp/* ]]; do
            echo "$path"
            path=${path%/*}
        done
    )
    find "$sandbox/tmp" -mindepth 1 -printf '/tmp/%P\n' | grep -vxF -f <(echo "$own") || true
    find "$sandbox/home-upper" -mindepth 1 -printf '%P\n' | while IFS= read -r path; do
        echo "$real_home/$path"
    done
}

# Runs the tests of one build tree with HOME, the state and cache folders
# and TMPDIR in a fresh folder of their own, which must be empty again
# afterwards; nothing may have appeared in /tmp or the real home either.
run_tests() {
    local tree=$1 sandbox box status=0 left before private=0 why
    # Open to all: the set-user-id tests run a copy from in here as another
    # user, who must reach it.
    sandbox=$(mktemp -d /tmp/test-all.XXXXXX)
    chmod 0755 "$sandbox"
    mkdir -m 1777 "$sandbox/tmp"
    mkdir "$sandbox/home-upper" "$sandbox/home-work" "$sandbox/repository"
    if [ ! -d "$real_home" ] || [[ $real_home/ == / || $real_home/ == /tmp/* ]]; then
        why="the home is $real_home"
    elif why=$(in_private "$sandbox" true 2>&1); then
        private=1
        # Seen from inside, the tests' folder is at the sandbox's own path.
        box=$sandbox/tmp${sandbox#/tmp}
        mkdir -m 0755 "$box"
    else
        why=${why:-unshare failed}
        rm -rf "${sandbox:?}"/*
        box=$sandbox
        touch "$sandbox/stamp"
        before=$(outside_files | sort)
    fi
    mkdir "$box/home" "$box/state" "$box/cache" "$box/tmp"
    local run=(env HOME="$sandbox/home" XDG_STATE_HOME="$sandbox/state" XDG_CACHE_HOME="$sandbox/cache"
        TMPDIR="$sandbox/tmp" ctest --test-dir "$repo/$tree" --output-on-failure -j"$jobs")
    if [ "$private" -eq 1 ]; then
        echo "the tests of $tree run with a /tmp and a home of their own"
        in_private "$sandbox" "${run[@]}" || status=$?
        left=$(private_leftovers "$sandbox")
    else
        echo "no private /tmp and home here (${why##*$'\n'}): only what this user made while the tests ran counts"
        "${run[@]}" || status=$?
        left=$(
            cd "$sandbox" && find . -mindepth 2 | sort
            comm -13 <(echo "$before") <(outside_files -user "$uid" -newer "$sandbox/stamp" | sort)
        )
    fi
    show_skipped "$tree"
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
