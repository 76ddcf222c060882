#!/usr/bin/env bash
# Every include of the programs' sources runs one way, down the layers:
# command line -> sync -> recovery -> file system (and audio) -> link ->
# port -> api. The emulator sits beside the port and only the programs that
# install it include it; the trace decoder stands alone. The shared type
# headers and the device object's declaration may be included anywhere.
#
# An include is read as the compiler reads it: indented or with a space
# after the '#', in quotes (the including file's folder first, then the top
# of the tree) or in angle brackets (the top of the tree is on the include
# path, so <zelk/...> reaches a header of ours too). Besides the layers:
# - the codec libraries (FFmpeg, LAME, TagLib) are known only to the audio
#   room, zelk/audio/; TagLib's folder is on the include path, so a bare
#   <tag.h> is one of its headers as much as <taglib/tag.h>;
# - above the port, the port is reached through api/cio.h: no file of
#   zelk/ includes a port header, but app.cpp the two it needs to report on
#   the port and to hold its privilege (port/portinfo.h, port/privilege.h);
#   the emulator includes only the backend seam, port/backend.h.
#
# The calls run down as well. The members of CZelk are defined only in
# zelk/zelk.cpp, zelk/link/ and zelk/fs/, in that order: zelk.cpp calls its
# own, link those and its own, fs all three. The services (recovery, sync,
# audio), the command line and app.cpp define none and call those of all
# three. The member -> room table comes from the CZelk::Name( definitions;
# a call is Name(, .Name(, ->Name( or CZelk::Name( in a body, after the
# comments and literals are taken out (a name after a type is a
# declaration of something else, Other::Name( another class's member).
#
# Prints every include and every call that breaks a rule, and every member
# defined outside those rooms, as FILE:LINE; status 1 when there is one.
#
# usage: check-layers.sh [SOURCE_DIR [TAGLIB_INCLUDE_DIR...]]
# The TagLib folders are those the build puts on the include path; without
# them, those pkg-config names. Only a folder named taglib counts: a shared
# one such as /usr/include would make every system header TagLib's.
set -u
cd "${1:-$(dirname "$0")/..}" || exit 2
shift $(($# > 0 ? 1 : 0))
taglib=("$@")
if [ ${#taglib[@]} -eq 0 ] && command -v pkg-config >/dev/null && pkg-config --exists taglib 2>/dev/null; then
    read -ra taglib < <(pkg-config --cflags-only-I taglib | sed 's/-I//g')
fi

# Every header of the TagLib folders, by the name an include gives it.
taglib_headers() {
    local dir
    for dir in "${taglib[@]}"; do
        dir=${dir%/}
        [ "${dir##*/}" = taglib ] && [ -d "$dir" ] && find "$dir" -type f -printf '%P\n'
    done
}

# The files of the tree as the build sees them: tracked or new, not ignored,
# not deleted.
files() {
    local file
    git ls-files -co --exclude-standard "$@" | while IFS= read -r file; do [ -f "$file" ] && echo "$file"; done
}
sources=$(files 'zelk/*' 'port/*' 'emu/*' 'decode/*' 'api/*' | grep -E '\.(h|cpp)$')
[ -n "$sources" ] || exit 0
# shellcheck disable=SC2046,SC2086 # the tree's file names hold no blanks
awk -v tracked=<(files) -v codecs=<(taglib_headers) '
function rank(f) {
    if (f == "zelk/app.cpp" || f == "emu/zelk_emu.cpp") return 90
    if (f ~ /^zelk\/cli\//) return 60
    if (f ~ /^zelk\/sync\//) return 50
    if (f ~ /^zelk\/recovery\//) return 40
    if (f ~ /^zelk\/audio\//) return 35
    if (f ~ /^zelk\/fs\//) return 30
    if (f ~ /^zelk\/link\// || f == "zelk/zelk.cpp") return 20
    if (f ~ /^port\//) return 10
    if (f ~ /^emu\//) return 11
    if (f ~ /^decode\//) return 12
    if (f ~ /^api\//) return 0
    return -1
}
function shared(f) { return f ~ /^zelk\/(std|binary|zelk|geometry)\.h$/ }
function folder(f) { return f ~ /\// ? substr(f, 1, match(f, /\/[^\/]*$/) - 1) : "" }
# The path with its "." and ".." steps taken; "" when it leaves the tree.
function normal(p,    n, a, i, out, k, kept) {
    n = split(p, a, "/")
    k = 0
    for (i = 1; i <= n; i++) {
        if (a[i] == "" || a[i] == ".") continue
        if (a[i] == "..") { if (k == 0) return ""; k--; continue }
        kept[++k] = a[i]
    }
    out = ""
    for (i = 1; i <= k; i++) out = out (i > 1 ? "/" : "") kept[i]
    return out
}
# The file of the tree an include names, as the compiler finds it; "" for
# one outside the tree.
function resolve(file, spelled, quoted,    p) {
    if (quoted && folder(file) != "") {
        p = normal(folder(file) "/" spelled)
        if (p in intree) return p
    }
    p = normal(spelled)
    return (p in intree) ? p : ""
}
function codec(spelled) {
    return spelled ~ /(^|\/)(libav[a-z]*|libsw[a-z]*|libpostproc|lame|taglib)\// || (spelled in taglibheader)
}
# The port headers a file above the port may include.
function portallowed(file, inc) {
    if (file ~ /^port\//) return 1
    if (file ~ /^emu\//) return inc == "port/backend.h"
    if (file == "zelk/app.cpp") return inc == "port/portinfo.h" || inc == "port/privilege.h"
    return 0
}
# The line without its comments and literals, each literal left as a 0;
# incomment carries a /* comment over to the next line.
function strip(line,    out, n, i, c, q) {
    out = ""
    n = length(line)
    i = 1
    while (i <= n) {
        c = substr(line, i, 1)
        if (incomment) {
            if (c == "*" && substr(line, i + 1, 1) == "/") { incomment = 0; i++; out = out " " }
            i++
            continue
        }
        if (c == "/" && substr(line, i + 1, 1) == "/") break
        if (c == "/" && substr(line, i + 1, 1) == "*") { incomment = 1; i += 2; continue }
        if (c == "\"" || c == "'"'"'") {
            q = c
            for (i++; i <= n && substr(line, i, 1) != q; i++) if (substr(line, i, 1) == "\\") i++
            i++
            out = out " 0 "
            continue
        }
        out = out c
        i++
    }
    return out
}
function report(text) { print text; status = 1 }
function checkinclude(file, line, spelled, quoted,    inc, from, to, ok, shown) {
    inc = resolve(file, spelled, quoted)
    if (inc == "") {
        if (codec(spelled)) {
            if (file !~ /^zelk\/audio\//) report(file ":" line " includes " spelled ", a codec library'"'"'s header, outside zelk/audio/")
        } else if (quoted) report(file ":" line " includes " spelled ", which is in no layer")
        return
    }
    shown = inc (inc == spelled && quoted ? "" : " (as " (quoted ? "\"" spelled "\"" : "<" spelled ">") ")")
    if (inc ~ /^port\// && !portallowed(file, inc)) {
        report(file ":" line " includes " shown ", a port backend'"'"'s header: above the port only api/cio.h")
        return
    }
    if (shared(file)) {
        # The device object holds the directory image as its first member:
        # its declaration needs the block format and nothing else.
        if (!shared(inc) && inc != "zelk/fs/dirblock.h") report(file ":" line " includes " shown)
        return
    }
    if (shared(inc)) return
    from = rank(file)
    to = rank(inc)
    ok = 1
    if (from < 0) return
    if (to < 0) ok = 0
    else if (folder(file) == folder(inc)) ok = 1
    else if (from == 90) ok = 1
    else if (from >= 10 && from <= 12) {
        # beside one another: only the emulator'"'"'s backend seam
        ok = (to == 0) || (from == 11 && inc == "port/backend.h")
    } else if (to == 11 || to == 12 || to >= from) ok = 0
    if (!ok) report(file ":" line " includes " shown)
}
# The room of a file for the member calls; "" for one outside the table.
function room(f,    r) {
    if (f ~ /^zelk\/(zelk\.cpp|zelk\.h|std\.h|binary\.h|geometry\.h)$/) return "zelk/zelk.cpp"
    if (f == "zelk/app.cpp") return f
    if (f ~ /^zelk\/[^\/]+\//) {
        r = substr(f, 1, index(substr(f, 6), "/") + 5)
        return (r in may) ? r : ""
    }
    return ""
}
function keyword(t) { return t ~ /^(return|else|do|case|throw|co_return|co_await|co_yield|and|or|not)$/ }
function identifier(t) { return t ~ /^[A-Za-z_][A-Za-z0-9_]*$/ }
# A name followed by "(": a member defined (CZelk::Name at the top level), a
# call (after ".", "->", "CZelk::" in a body, a keyword or an operator) or
# a declaration of something else (after a type), told by what precedes it.
function named(name, line, q1, q2, q3, top,    kind, r, i, n, a) {
    kind = ""
    if (q1 == "~" && q2 == "::" && q3 == "CZelk") { name = "~" name; kind = top ? "def" : "" }
    else if (q1 == "::") { if (q2 == "CZelk") kind = top ? "def" : "call" }
    else if (q1 == "." || q1 == "->") kind = "call"
    else if (identifier(q1)) { if (keyword(q1)) kind = "call" }
    else if (q1 == "*" || q1 == "&") { if (!(identifier(q2) && !keyword(q2)) && q2 != ">") kind = "call" }
    else if (q1 != ">" && q1 != "~") kind = "call"
    if (pass == 1 && kind == "def") {
        r = room(FILENAME)
        if (r != "zelk/zelk.cpp" && r != "zelk/link/" && r != "zelk/fs/") {
            report(FILENAME ":" line " defines CZelk::" name " outside zelk/zelk.cpp, zelk/link/ and zelk/fs/")
            if (r == "") r = FILENAME
        }
        if (!(name in defroom)) { defroom[name] = ""; defat[name] = FILENAME ":" line }
        if (index(" " defroom[name] " ", " " r " ") == 0) defroom[name] = defroom[name] (defroom[name] == "" ? "" : " ") r
    }
    if (pass == 2 && kind == "call" && (name in defroom) && name != "CZelk" && name != "~CZelk") {
        r = room(FILENAME)
        if (r == "") return
        # Overloads in several rooms: one the caller may call will do.
        n = split(defroom[name], a, " ")
        for (i = 1; i <= n; i++) if (index(may[r], " " a[i] " ")) return
        report(FILENAME ":" line " calls " name ", a member of " a[1] " (" defat[name] ")")
    }
}
function token(t, line) {
    if (pend != "" && t == "(") named(pend, pline, q1, q2, q3, qtop)
    pend = ""
    if (t == "{") depth++
    else if (t == "}") depth--
    else if (identifier(t)) { pend = t; pline = line; q1 = p1; q2 = p2; q3 = p3; qtop = (depth == 0) }
    p3 = p2
    p2 = p1
    p1 = t
}
function tokens(s, line) {
    while (s != "") {
        if (match(s, /^[ \t]+/)) { s = substr(s, RLENGTH + 1); continue }
        if (!match(s, /^[A-Za-z_][A-Za-z0-9_]*/) && !match(s, /^[0-9][A-Za-z0-9_.]*/) && !match(s, /^(->|::|&&|\|\|)/))
            RLENGTH = 1
        token(substr(s, 1, RLENGTH), line)
        s = substr(s, RLENGTH + 1)
    }
}
BEGIN {
    while ((getline f < tracked) > 0) intree[f] = 1
    while ((getline f < codecs) > 0) taglibheader[f] = 1
    # Whose members each room may call: the device object is defined in
    # zelk.cpp < link < fs, each calling down or within itself; the
    # services, the command line and the application use all three and
    # define none.
    may["zelk/zelk.cpp"] = " zelk/zelk.cpp "
    may["zelk/link/"] = " zelk/zelk.cpp zelk/link/ "
    may["zelk/fs/"] = " zelk/zelk.cpp zelk/link/ zelk/fs/ "
    may["zelk/recovery/"] = may["zelk/sync/"] = may["zelk/audio/"] = may["zelk/fs/"]
    may["zelk/cli/"] = may["zelk/app.cpp"] = may["zelk/fs/"]
    status = 0
}
FNR == 1 {
    incomment = 0
    directive = 0
    depth = 0
    pend = p1 = p2 = p3 = ""
    if (pass == 1 && !shared(FILENAME) && rank(FILENAME) < 0) report(FILENAME ": in no layer")
}
{
    line = $0
    if (!incomment && (directive || line ~ /^[ \t]*#/)) {
        if (pass == 1 && !directive && line ~ /^[ \t]*#[ \t]*include/) {
            rest = line
            sub(/^[ \t]*#[ \t]*include(_next)?[ \t]*/, "", rest)
            if (match(rest, /^"[^"]*"/)) checkinclude(FILENAME, FNR, substr(rest, 2, RLENGTH - 2), 1)
            else if (match(rest, /^<[^>]*>/)) checkinclude(FILENAME, FNR, substr(rest, 2, RLENGTH - 2), 0)
            else report(FILENAME ":" FNR ": an include the check cannot follow")
            next
        }
        # Other directives (and their continued lines) hold no call of ours.
        directive = line ~ /\\$/
        strip(line)
        next
    }
    tokens(strip(line), FNR)
}
END { exit status }
' pass=1 $sources pass=2 $(grep '^zelk/' <<<"$sources")
