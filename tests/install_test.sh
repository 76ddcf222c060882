#!/usr/bin/env bash
# Installs a build into a staging prefix and checks what a user gets: the
# programs run from there, the manual pages render without a warning and
# document every switch the programs offer. With dpkg at hand it also builds
# the Debian package, checks it with lintian when that is installed,
# installs it with dpkg into a root and package database of the test's own,
# uses the programs from there and removes the package again; the system's
# own packages are never touched. A build made with the hardening flags must
# show them in its binaries.
#
# A build with audio must install its codec module where the installed
# program finds it, and the program must prepare a file with it.
#
# usage: install_test.sh BUILD_DIR HAVE_ZELK_EMU(0|1) HARDENED(0|1) HAVE_AUDIO(0|1)
set -euo pipefail

build=$(cd "$1" && pwd)
have_emu=${2:-0}
hardened=${3:-0}
have_audio=${4:-0}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

stage=$(mktemp -d "${TMPDIR:-/tmp}/zelk-install.XXXXXX")
trap 'rm -rf "$stage"' EXIT

# The version the build was configured with, as CPack will stamp it.
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[[ $version =~ ^([0-9]+)\.([0-9]+)\.[0-9]+$ ]] || fail "no version in $build/CPackConfig.cmake"
revision=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_RELEASE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$revision" ] || fail "no Debian revision in $build/CPackConfig.cmake"
# The usage text shows it as major.minor with two digits: 1.6.0 is v1.06.
usage_version=$(printf 'v%d.%02d' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}")

# Runs a program; fails unless it exits with the status given. Its output
# lands in $out.
expect_status() {
    local want=$1
    shift
    local got=0
    out=$("$@" 2>&1) || got=$?
    [ "$got" -eq "$want" ] || fail "'$*' exited with $got, expected $want; it printed: $out"
}

# Checks the programs under one prefix: zelk with no arguments prints the
# usage text and exits 0, --version names both versions and exits 1;
# zelk-emu --help exits 0.
check_programs() {
    local prefix=$1
    expect_status 0 "$prefix/bin/zelk"
    grep -qF "Zelk utility $usage_version" <<<"$out" || fail "$prefix/bin/zelk printed no usage text: $out"
    expect_status 1 "$prefix/bin/zelk" --version
    [ "$out" = "zelk $usage_version (zelk $version)" ] || fail "$prefix/bin/zelk --version printed: $out"
    if [ "$have_emu" -eq 1 ]; then
        expect_status 0 "$prefix/bin/zelk-emu" --help
        [ -n "$out" ] || fail "$prefix/bin/zelk-emu --help printed nothing"
    fi
}

# A WAV of two seconds of silence, 8 kHz mono, written byte by byte.
write_wav() {
    {
        printf 'RIFF\x24\x7d\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00'
        printf '\x40\x1f\x00\x00\x80\x3e\x00\x00\x02\x00\x10\x00data\x00\x7d\x00\x00'
        head -c 32000 /dev/zero
    } >"$1"
}

# The program under a prefix prepares a WAV with its own codec module and
# uploads it onto an emulated player.
check_prepares() {
    local prefix=$1 work
    work=$(mktemp -d "$stage/prepare.XXXXXX")
    write_wav "$work/silence.wav"
    expect_status 1 env XDG_CACHE_HOME="$work/cache" XDG_STATE_HOME="$work/state" \
        "$prefix/bin/zelk" -e "$work/player.img" -in --prepare -u "$work/silence.wav"
    expect_status 1 env XDG_STATE_HOME="$work/state" "$prefix/bin/zelk" -e "$work/player.img" -d
    grep -qF silence.mp3 <<<"$out" || fail "$prefix/bin/zelk did not store the prepared file: $out"
}

# The installed file of a manual page, compressed or not.
page_file() {
    local base=$stage/usr/share/man/man1/$1
    if [ -f "$base.gz" ]; then
        echo "$base.gz"
    elif [ -f "$base" ]; then
        echo "$base"
    else
        fail "manual page $1 not installed"
    fi
}

# Renders a page with every warning on; any message fails.
check_renders() {
    local page=$1 messages
    messages=$(zcat -f "$page" | groff -man -Tutf8 -ww -z 2>&1)
    [ -z "$messages" ] || fail "groff warns about $page: $messages"
    if command -v man >/dev/null; then
        messages=$(MANPAGER=cat MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
        [ -z "$messages" ] || fail "man -l warns about $page: $messages"
    fi
}

# Plain text of a page, unhyphenated and on long lines, for looking up words.
page_text() {
    zcat -f "$1" | groff -man -Tascii -P-cbou -rLL=300n -rHY=0 2>/dev/null
}

# Fails unless every word given appears in the text as a word of its own
# (so that -z is not found inside -za).
check_mentions() {
    local what=$1 text=$2
    shift 2
    local word
    for word in "$@"; do
        grep -qE -- "(^|[^[:alnum:]-])${word}([^[:alnum:]-]|$)" <<<"$text" ||
            fail "$what does not document $word"
    done
}

command -v groff >/dev/null || fail "groff is needed to check the manual pages (apt-get install groff-base)"

# --- staging install ---------------------------------------------------------
cmake --install "$build" --prefix "$stage/usr" >"$stage/install.log" 2>&1 ||
    fail "cmake --install failed: $(cat "$stage/install.log")"
[ -x "$stage/usr/bin/zelk" ] || fail "bin/zelk not installed"
zelk_page=$(page_file zelk.1)
pages=("$zelk_page")
if [ "$have_emu" -eq 1 ]; then
    [ -x "$stage/usr/bin/zelk-emu" ] || fail "bin/zelk-emu not installed"
    emu_page=$(page_file zelk-emu.1)
    pages+=("$emu_page")
fi
check_programs "$stage/usr"
if [ "$have_audio" -eq 1 ]; then
    [ -n "$(find "$stage/usr" -name zelk-audio.so)" ] || fail "the codec module zelk-audio.so is not installed"
    check_prepares "$stage/usr"
fi

for page in "${pages[@]}"; do
    check_renders "$page"
done

# Every switch of the usage text, and those that it leaves out.
expect_status 0 "$stage/usr/bin/zelk"
mapfile -t switches < <(sed -n 's/^      \(-[a-z]*\) .*/\1/p' <<<"$out")
[ "${#switches[@]}" -ge 10 ] || fail "found only ${#switches[@]} switches in the usage text: $out"
check_mentions "zelk(1)" "$(page_text "$zelk_page")" "${switches[@]}" -h -e -t

# Every command and option that zelk-emu --help names.
if [ "$have_emu" -eq 1 ]; then
    expect_status 0 "$stage/usr/bin/zelk-emu" --help
    mapfile -t words < <(grep -oE -- '--[a-z][a-z-]*|zelk-emu [a-z]+' <<<"$out" | sed 's/^zelk-emu //' | sort -u)
    [ "${#words[@]}" -ge 4 ] || fail "zelk-emu --help names too few commands and options: $out"
    check_mentions "zelk-emu(1)" "$(page_text "$emu_page")" "${words[@]}"
fi
# The package's own documents, under the names Debian expects.
doc=$stage/usr/share/doc/zelk
[ -f "$doc/copyright" ] || fail "no copyright file in $doc"
grep -q '^License: Expat$' "$doc/copyright" || fail "copyright names no licence: $(cat "$doc/copyright")"
zcat "$doc/changelog.Debian.gz" >"$stage/changelog" || fail "no readable changelog.Debian.gz in $doc"
changelog_version=$(sed -n '1s/^zelk (\([^)]*\)).*/\1/p' "$stage/changelog")
[ "$changelog_version" = "$version-$revision" ] ||
    fail "the changelog's last entry is for '$changelog_version', the package is $version-$revision"
for example in zelk.conf 60-zelk-parport.rules; do
    [ -f "$doc/examples/$example" ] || fail "example $example not installed"
done
# The shell completion, where bash-completion and zsh look for it.
completions=(bash-completion/completions/zelk zsh/vendor-completions/_zelk)
for completion in "${completions[@]}"; do
    [ -f "$stage/usr/share/$completion" ] || fail "completion $completion not installed"
done
bash -n "$stage/usr/share/${completions[0]}" || fail "the bash completion does not parse"
if command -v zsh >/dev/null; then
    zsh -f -n "$stage/usr/share/${completions[1]}" || fail "the zsh completion does not parse"
else
    echo "zsh not installed: its completion is not checked"
fi

# Fortified calls, a stack protector, read-only relocations bound at start.
check_hardened() {
    local binary=$1 dynamic
    dynamic=$(readelf -W --dyn-syms "$binary") || fail "readelf cannot read $binary"
    grep -q '__[a-z]*_chk@' <<<"$dynamic" || fail "$binary calls no fortified function"
    grep -q '__stack_chk_fail@' <<<"$dynamic" || fail "$binary has no stack protector"
    readelf -W -l "$binary" | grep -q GNU_RELRO || fail "$binary has no read-only relocations"
    readelf -W -d "$binary" | grep -qE 'BIND_NOW|FLAGS_1.* NOW' || fail "$binary does not bind at start-up"
}
if [ "$hardened" -eq 1 ]; then
    check_hardened "$stage/usr/bin/zelk"
    [ "$have_emu" -eq 0 ] || check_hardened "$stage/usr/bin/zelk-emu"
fi
echo "staging install in $stage: programs run, manual pages render and document every switch"

# --- Debian package ----------------------------------------------------------
if ! command -v dpkg >/dev/null || ! command -v cpack >/dev/null; then
    echo "no dpkg or cpack: Debian package not tested"
    exit 0
fi

# The package is made from a copy installed the way cpack installs it
# (stripped, under /usr): cpack run on the build tree would first rebuild
# that tree, under the other tests that run from it.
DESTDIR=$stage/root cmake --install "$build" --prefix /usr --strip >"$stage/install.log" 2>&1 ||
    fail "cmake --install --strip failed: $(cat "$stage/install.log")"
(cd "$build" && cpack -G DEB -B "$stage/package" -D CPACK_INSTALL_CMAKE_PROJECTS= \
    -D "CPACK_INSTALLED_DIRECTORIES=$stage/root;.") >"$stage/cpack.log" 2>&1 ||
    fail "cpack -G DEB failed: $(cat "$stage/cpack.log")"
debs=("$stage"/package/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}
[ "$(dpkg-deb -f "$deb" Package)" = zelk ] || fail "package name is $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version-$revision" ] || fail "package version is $(dpkg-deb -f "$deb" Version)"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "package has no maintainer"
# The examples must not act: nothing under /etc or the system's module and
# udev folders.
contents=$(dpkg-deb -c "$deb")
! grep -qE '\./(etc|usr/lib/modules-load\.d|usr/lib/udev|lib/udev)/' <<<"$contents" ||
    fail "the package installs files that act by default: $contents"
for completion in "${completions[@]}"; do
    grep -qE " \./usr/share/$completion\$" <<<"$contents" || fail "the package holds no $completion"
done
if command -v lintian >/dev/null; then
    # Errors and warnings fail; the info tags left are shown.
    # Lintian leaves files in its temporary folder: give it one of the stage's.
    mkdir "$stage/lintian-tmp"
    lintian_out=$(TMPDIR=$stage/lintian-tmp lintian --fail-on error,warning --display-info "$deb" 2>"$stage/lintian.err") ||
        fail "lintian finds errors or warnings in $(basename "$deb"): $lintian_out $(cat "$stage/lintian.err")"
    echo "lintian: no errors or warnings${lintian_out:+; it notes:}"
    [ -z "$lintian_out" ] || sed 's/^/  /' <<<"$lintian_out"
else
    echo "lintian not installed: the package is not checked with it"
fi

# dpkg installs the package into a root of its own with a package database
# of its own: the system's files, database and log stay as they were, also
# where zelk is installed from its package, and no test waits for another.
# The database knows the packages this one depends on, as the system has
# them, so that dpkg checks that they are met here.
root=$stage/dpkg-root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
: >"$admin/available"
mapfile -t depends < <(dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' |
    sed 's/(.*//; s/:any//; s/[[:space:]]//g; /^$/d' | sort -u)
present=()
for package in "${depends[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' && present+=("$package")
done
: >"$admin/status"
if [ "${#present[@]}" -gt 0 ]; then
    dpkg-query -s "${present[@]}" >"$admin/status"
    # Their file lists are the system's business: empty ones here.
    dpkg-query -W -f='${binary:Package}\n' "${present[@]}" | while read -r name; do
        : >"$admin/info/$name.list"
    done
fi
private_dpkg() {
    local as_user=()
    [ "$(id -u)" -eq 0 ] || as_user=(--force-not-root)
    dpkg --root="$root" --log="$stage/dpkg-private.log" "${as_user[@]}" "$@"
}
private_dpkg -i "$deb" >"$stage/dpkg.log" 2>&1 || fail "dpkg -i into $root failed: $(cat "$stage/dpkg.log")"
[ "$(dpkg-query --admindir="$admin" -W -f='${Status}' zelk)" = "install ok installed" ] ||
    fail "dpkg does not count zelk as installed in $root"

# What the package put there: the files of the install it was made from,
# stripped binaries, and programs that run and work together.
listed=$(private_dpkg -L zelk)
grep -qE '^/usr/share/man/man1/zelk\.1(\.gz)?$' <<<"$listed" || fail "package holds no zelk(1): $listed"
installed=$(cd "$root" && find usr ! -type d | sort)
expected=$(cd "$stage/root" && find usr ! -type d | sort)
[ "$installed" = "$expected" ] ||
    fail "the package's files differ from the install's: $(diff <(echo "$expected") <(echo "$installed"))"
for binary in "$root"/usr/bin/*; do
    ! readelf -W -S "$binary" | grep -qE ' \.(symtab|debug_info) ' || fail "$(basename "$binary") is not stripped"
done
check_programs "$root/usr"
[ "$have_audio" -eq 0 ] || check_prepares "$root/usr"
if [ "$have_emu" -eq 1 ]; then
    # A file uploaded to an emulated player and downloaded again comes back
    # the same; zelk ends a run that worked with status 1.
    mkdir "$stage/use" "$stage/use/back"
    seq 1 20000 >"$stage/use/song.mp3"
    expect_status 0 "$root/usr/bin/zelk-emu" create "$stage/use/player.img"
    run_zelk=(env XDG_STATE_HOME="$stage/use/state" XDG_CACHE_HOME="$stage/use/cache" "$root/usr/bin/zelk")
    expect_status 1 env -C "$stage/use" "${run_zelk[@]}" -e player.img -in -u song.mp3
    expect_status 1 env -C "$stage/use/back" "${run_zelk[@]}" -e ../player.img -g song.mp3
    cmp -s "$stage/use/song.mp3" "$stage/use/back/song.mp3" ||
        fail "the installed zelk did not bring back the file it uploaded"
fi

private_dpkg -r zelk >"$stage/dpkg.log" 2>&1 || fail "dpkg -r in $root failed: $(cat "$stage/dpkg.log")"
left=$(find "$root" -path "$admin" -prune -o ! -type d -print)
[ -z "$left" ] || fail "dpkg -r left files of the package behind: $left"
echo "Debian package $(basename "$deb") built, installed into a root of its own, used there and removed"
