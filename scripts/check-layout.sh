#!/usr/bin/env bash
# The map of the tree, doc/layout.md, keeps up with it: every source file of
# the programs has its line there, and every source file it names exists.
# Prints each file that breaks this; status 1 when there is one.
set -u
cd "${1:-$(dirname "$0")/..}" || exit 2
map=doc/layout.md
[ -f "$map" ] || {
    echo "$map: missing"
    exit 1
}

status=0
sources=$(git ls-files 'zelk/*' 'port/*' 'emu/*' 'decode/*' 'api/*' | grep -E '\.(h|cpp)$')
while IFS= read -r file; do
    [ -n "$file" ] || continue
    grep -qF -- "- \`$file\`:" "$map" || {
        echo "$file: not in $map"
        status=1
    }
done <<<"$sources"
while IFS= read -r file; do
    [ -n "$file" ] || continue
    [ -f "$file" ] || {
        echo "$map names $file, which does not exist"
        status=1
    }
done < <(sed -n 's/^- `\([^`]*\.\(h\|cpp\)\)`:.*/\1/p' "$map")
exit $status
