# Sourced by the self-tests of the tree checks, with a name for the folder:
# $work, a private folder that HOME, XDG_STATE_HOME, XDG_CACHE_HOME and
# TMPDIR point into, removed on exit; fail prints its reason and stops.
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-$1.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME=$work XDG_STATE_HOME=$work/state XDG_CACHE_HOME=$work/cache TMPDIR=$work

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
