#!/usr/bin/env bash
# The layer check on a small tree of its own: each kind of include that
# breaks a rule, planted in a file of the tree, fails naming the file, the
# line and the header; what the rules allow, and what only looks like an
# include, passes.
#
# usage: layers_check_test.sh SOURCE_DIR
set -euo pipefail

check=$(cd "$1" && pwd)/scripts/check-layers.sh
# shellcheck source-path=SCRIPTDIR source=support/check_sandbox.sh
. "$(dirname "$0")/support/check_sandbox.sh" layers

# TagLib's folder as the build puts it on the include path, outside the
# tree: its headers are included by their bare names too.
mkdir -p "$work/include/taglib" "$work/tree"
touch "$work/include/taglib/tag.h" "$work/include/taglib/mpegfile.h"
taglib=$work/include/taglib

cd "$work/tree"
git init -q .
add() {
    mkdir -p "$(dirname "$1")"
    printf '%s\n' "${@:2}" >"$1"
}
add api/cio.h '#include <cstdint>'
add port/backend.h '#include "api/cio.h"'
add port/ppdev.h '#include "port/backend.h"'
add port/portinfo.h '#include "port/ppdev.h"'
add port/privilege.h '#include "zelk/std.h"'
add port/cio.cpp '#include "api/cio.h"' '#include "port/backend.h"' '#include "port/ppdev.h"' '#include <sys/io.h>'
add emu/emuport.h '#include "port/backend.h"' '#include "zelk/std.h"'
add zelk/std.h '#include <cstddef>'
add zelk/fs/dirblock.h '#include "zelk/std.h"'
# The device object: its members defined in zelk.cpp, link and fs, each
# room calling down or within itself.
add zelk/zelk.h '#include <memory>' '#include "zelk/fs/dirblock.h"' '#include "zelk/std.h"' \
    'class CZelk {' 'protected:' '    int m_iIDError;' '    void LogError(int iIDError);' \
    '    UINT FindFirstFree32KBlock();' '    BOOL Rx32KBlock(void* pv);' 'public:' '    CZelk();' '    ~CZelk();' \
    '    BOOL RxDirectory();' '    BOOL CheckPresent();' '    int GetErrorID() { return m_iIDError; }' '};'
add zelk/zelk.cpp '#include "zelk/zelk.h"' '#include "api/cio.h"' 'CZelk::CZelk() : m_iIDError(0) {}' \
    'CZelk::~CZelk() {}' 'void CZelk::LogError(int iIDError) { m_iIDError = iIDError; }'
add zelk/link/block.cpp '#include "zelk/zelk.h"' '#include "api/cio.h"' 'BOOL CZelk::Rx32KBlock(void* pv) {' \
    '    if (!pv) LogError(6);' '    return pv != nullptr;' '}' 'BOOL CZelk::CheckPresent() { return Rx32KBlock(nullptr); }'
add zelk/fs/directory.cpp '#include "zelk/fs/dirblock.h"' '#include "zelk/zelk.h"' \
    'UINT CZelk::FindFirstFree32KBlock() { return 1; }' 'BOOL CZelk::RxDirectory() {' \
    '    if (!Rx32KBlock(&m_iIDError)) return FALSE;' '    return FindFirstFree32KBlock() != 0 || this->CheckPresent();' '}'
add zelk/recovery/restore.cpp '#include "zelk/zelk.h"' 'BOOL RestoreDirectory(CZelk& cZelk) { return cZelk.RxDirectory(); }'
add zelk/audio/prepare.h '#include <string>'
add zelk/audio/prepare.cpp '#include "zelk/audio/prepare.h"' '#include <libavformat/avformat.h>' \
    '#include <lame/lame.h>' '#include <taglib/tag.h>' '#include <mpegfile.h>'
add zelk/cli/listing.h '#include "zelk/zelk.h"'
add zelk/cli/listing.cpp '#include "zelk/cli/listing.h"' '#include "zelk/audio/prepare.h"' '#include <cstdio>' \
    'BOOL List(CZelk& cZelk) { return cZelk.RxDirectory() && cZelk.GetErrorID() == 0; }'
add zelk/app.cpp '#include "api/cio.h"' '#include "emu/emuport.h"' '#include "port/portinfo.h"' \
    '#include "port/privilege.h"' '#include "zelk/cli/listing.h"' '#include "zelk/zelk.h"' \
    'int main() {' '    CZelk cZelk;' '    return cZelk.CheckPresent() && List(cZelk) ? 1 : 0;' '}'
git add .
git -c user.name=zelk -c user.email=zelk@localhost commit -qm tree

run() {
    status=0
    out=$(bash "$check" "$work/tree" "$@" 2>&1) || status=$?
}
put_back() {
    git reset -q --hard
    git clean -fdq
}

run "$taglib"
[ "$status" -eq 0 ] || fail "the sound tree failed: $out"
[ -z "$out" ] || fail "the sound tree printed: $out"

# Appends the lines to FILE (a new file is added to the tree) and expects
# the check to fail with EXPECTED alone, @ standing for the last line's
# number.
fails() {
    local file=$1 expected=$2
    shift 2
    mkdir -p "$(dirname "$file")"
    printf '%s\n' "$@" >>"$file"
    git add "$file"
    local line
    line=$(wc -l <"$file")
    run "$taglib"
    expected=${expected//@/$line}
    [ "$status" -eq 1 ] || fail "$* in $file passed: $out"
    [ "$out" = "$expected" ] || fail "$* in $file: expected '$expected', got '$out'"
    put_back
}
# Appends the lines to FILE and expects the check to pass.
passes() {
    local file=$1
    shift
    printf '%s\n' "$@" >>"$file"
    run "$taglib"
    { [ "$status" -eq 0 ] && [ -z "$out" ]; } || fail "$* in $file failed: $out"
    put_back
}

# Up the layers, however the include is written.
up='includes zelk/cli/listing.h'
fails zelk/fs/directory.cpp "zelk/fs/directory.cpp:@ $up" '#include "zelk/cli/listing.h"'
fails zelk/fs/directory.cpp "zelk/fs/directory.cpp:@ $up" '  #include "zelk/cli/listing.h"'
fails zelk/link/block.cpp "zelk/link/block.cpp:@ $up" '# include "zelk/cli/listing.h"'
fails zelk/link/block.cpp "zelk/link/block.cpp:@ $up" $'\t#  include\t"zelk/cli/listing.h" // why'
fails zelk/fs/directory.cpp "zelk/fs/directory.cpp:@ $up (as <zelk/cli/listing.h>)" '#include <zelk/cli/listing.h>'
fails zelk/fs/directory.cpp "zelk/fs/directory.cpp:@ $up (as \"../cli/listing.h\")" '#include "../cli/listing.h"'
fails zelk/fs/directory.cpp "zelk/fs/directory.cpp:@ $up (as \"zelk/fs/../cli/listing.h\")" \
    '#include "zelk/fs/../cli/listing.h"'
fails zelk/fs/directory.cpp "zelk/fs/directory.cpp:@ includes listing.h, which is in no layer" \
    '#include "listing.h"'
fails zelk/fs/directory.cpp "zelk/fs/directory.cpp:@: an include the check cannot follow" '#include ZELK_HEADER'
fails zelk/zelk.h "zelk/zelk.h:@ includes zelk/audio/prepare.h" '#include "zelk/audio/prepare.h"'
fails zelk/extra/notes.cpp "zelk/extra/notes.cpp: in no layer" '#include "zelk/zelk.h"'
# A literal that holds "/*" opens no comment that would hide the include.
fails zelk/fs/directory.cpp "zelk/fs/directory.cpp:@ $up" \
    'const char* pszGlob = "/*";' "const char cSlash = '/'; // /*" '#include "zelk/cli/listing.h"'

# The codec libraries' headers outside the audio room, from any program.
codec="a codec library's header, outside zelk/audio/"
fails zelk/cli/listing.cpp "zelk/cli/listing.cpp:@ includes libavformat/avformat.h, $codec" \
    '#include <libavformat/avformat.h>'
fails zelk/cli/listing.cpp "zelk/cli/listing.cpp:@ includes libavutil/sha.h, $codec" '#include "libavutil/sha.h"'
fails zelk/fs/directory.cpp "zelk/fs/directory.cpp:@ includes libswresample/swresample.h, $codec" \
    '  # include <libswresample/swresample.h>'
fails zelk/app.cpp "zelk/app.cpp:@ includes lame/lame.h, $codec" '#include <lame/lame.h>'
fails zelk/zelk.h "zelk/zelk.h:@ includes taglib/tag.h, $codec" '#include <taglib/tag.h>'
fails emu/emuport.h "emu/emuport.h:@ includes tag.h, $codec" '#include <tag.h>'
fails zelk/cli/listing.cpp "zelk/cli/listing.cpp:@ includes mpegfile.h, $codec" '#include "mpegfile.h"'

# A port header from above the port.
backend="a port backend's header: above the port only api/cio.h"
fails zelk/cli/listing.cpp "zelk/cli/listing.cpp:@ includes port/ppdev.h, $backend" '#include "port/ppdev.h"'
fails zelk/cli/listing.h "zelk/cli/listing.h:@ includes port/portinfo.h, $backend" '  #include "port/portinfo.h"'
fails zelk/link/block.cpp "zelk/link/block.cpp:@ includes port/backend.h (as <port/backend.h>), $backend" \
    '#include <port/backend.h>'
fails zelk/app.cpp "zelk/app.cpp:@ includes port/ppdev.h, $backend" '#include "port/ppdev.h"'
fails emu/emuport.h "emu/emuport.h:@ includes port/ppdev.h, $backend" '#include "port/ppdev.h"'

# Member calls up the rooms, however the member is reached; each names the
# member's definition.
at() { echo "$1:$(grep -n -m1 -F "CZelk::$2(" "$1" | cut -d: -f1)"; }
free="calls FindFirstFree32KBlock, a member of zelk/fs/ ($(at zelk/fs/directory.cpp FindFirstFree32KBlock))"
rxdir="calls RxDirectory, a member of zelk/fs/ ($(at zelk/fs/directory.cpp RxDirectory))"
rxblock="calls Rx32KBlock, a member of zelk/link/ ($(at zelk/link/block.cpp Rx32KBlock))"
present="calls CheckPresent, a member of zelk/link/ ($(at zelk/link/block.cpp CheckPresent))"
fails zelk/link/block.cpp "zelk/link/block.cpp:@ $free" 'UINT CZelk::Scan() { return FindFirstFree32KBlock(); }'
fails zelk/link/block.cpp "zelk/link/block.cpp:@ $rxdir" 'void CZelk::Probe() { CZelk::RxDirectory(); }'
fails zelk/link/block.cpp "zelk/link/block.cpp:@ $rxdir" 'BOOL Probe(CZelk* pZelk) { return pZelk->RxDirectory(); }'
line=$(($(wc -l <zelk/link/block.cpp) + 2))
fails zelk/link/block.cpp "zelk/link/block.cpp:$line $rxdir" 'BOOL Probe(CZelk& cZelk) {' \
    '    return !cZelk.RxDirectory' '        ();' '}'
fails zelk/zelk.cpp "zelk/zelk.cpp:@ $rxblock" 'void CZelk::Unset() { this->Rx32KBlock(nullptr); }'
fails zelk/zelk.h "zelk/zelk.h:@ $present" 'inline BOOL IsReady(CZelk& cZelk) { return cZelk.CheckPresent(); }'

# A member defined outside the device object's rooms, and the calls to it.
outside="outside zelk/zelk.cpp, zelk/link/ and zelk/fs/"
fails zelk/recovery/restore.cpp "zelk/recovery/restore.cpp:@ defines CZelk::RestoreDirectory $outside" \
    'BOOL CZelk::RestoreDirectory() { return RxDirectory(); }'
fails zelk/sync/plan.cpp "zelk/sync/plan.cpp:@ defines CZelk::~CZelk $outside" '#include "zelk/zelk.h"' 'CZelk::~CZelk() {}'
fails emu/emuport.cpp "emu/emuport.cpp:@ defines CZelk::Set $outside" '#include "emu/emuport.h"' \
    'BOOL CZelk::Set(int iPort) { return iPort != 0; }'
printf '%s\n' 'void CZelk::KeepHostCopy() {}' >>zelk/recovery/restore.cpp
keep=$(at zelk/recovery/restore.cpp KeepHostCopy)
fails zelk/fs/directory.cpp "$keep defines CZelk::KeepHostCopy $outside"$'\n'"zelk/fs/directory.cpp:@ calls \
KeepHostCopy, a member of zelk/recovery/ ($keep)" 'void CZelk::Store() { KeepHostCopy(); }'

# What only looks like a call up.
passes zelk/link/block.cpp '// RxDirectory() reads the directory, /* FindFirstFree32KBlock() */' \
    'const char* pszNote = "RxDirectory()";' "const char cOpen = '(';" '#define READ_NOTE "RxDirectory()"'
passes zelk/link/block.cpp 'BOOL RxDirectory(int iDummy);' 'UCHAR* FindFirstFree32KBlock(int iFrom);' \
    'BOOL CLinkState::RxDirectory() { return TRUE; }' 'auto pfRead = &CZelk::RxDirectory;'
# A name of members in two rooms: the call may be to the one below.
printf '%s\n' 'BOOL CZelk::Check(const char* psz) { return psz != nullptr; }' >>zelk/fs/directory.cpp
passes zelk/link/block.cpp 'BOOL CZelk::Check(int iValue) { return iValue != 0; }' 'BOOL CZelk::Ping() { return Check(1); }'

# A new file, compiled before git knows it: checked, and found where it is
# included.
printf '%s\n' '#include "zelk/fs/chains.h"' >zelk/fs/chains.h
printf '%s\n' '#include "zelk/cli/listing.h"' >zelk/fs/chains.cpp
run "$taglib"
{ [ "$status" -eq 1 ] && [ "$out" = "zelk/fs/chains.cpp:1 $up" ]; } || fail "a new file unseen: $out"
printf '%s\n' '#include "zelk/fs/chains.h"' >zelk/fs/chains.cpp
passes zelk/fs/directory.cpp '#include "zelk/fs/chains.h"'

# What only looks like a broken rule, and what the rules allow.
passes zelk/fs/directory.cpp '// #include "zelk/cli/listing.h"'
passes zelk/fs/directory.cpp '/* the listing' '#include "zelk/cli/listing.h"' '*/'
passes zelk/fs/directory.cpp '#define ZELK_NOTE "#include \"zelk/cli/listing.h\""'
passes zelk/fs/directory.cpp '#include "dirblock.h"'
passes zelk/cli/listing.cpp '#include <string.h>' '#include <sys/stat.h>' '#include "api/cio.h"'
passes zelk/audio/prepare.cpp '  #  include "libavutil/sha.h"' '#include <tag.h>'

# Only a folder named taglib is TagLib's: a shared one passed by mistake
# does not make the system's headers codec headers.
mkdir -p "$work/include/sys"
touch "$work/include/string.h" "$work/include/sys/stat.h"
printf '%s\n' '#include <string.h>' '#include <sys/stat.h>' >>zelk/cli/listing.cpp
run "$work/include" "$taglib"
[ "$status" -eq 0 ] || fail "a shared folder named as TagLib's made system headers codec headers: $out"
put_back

echo "layer check: up-layer, codec and port includes and member calls up fail however written;"\
    "members outside their rooms fail; comments, literals, declarations and allowed ones pass"
