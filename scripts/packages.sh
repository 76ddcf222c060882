# Sourced by the set-up commands: makes sure the Debian packages a command
# needs are installed. As root it installs the missing ones; otherwise it
# prints the apt-get line that would and stops, so that nothing half set up
# runs.
#
# usage: need_packages WHAT PACKAGE...
need_packages() {
    local what=$1
    shift
    if ! command -v dpkg-query >/dev/null; then
        echo "no dpkg here: $what expects these packages (Debian names): $*"
        return 0
    fi
    local need=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || need+=("$pkg")
    done
    [ "${#need[@]}" -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "$what needs packages that are not installed; install them as root with:" >&2
        echo "apt-get install ${need[*]}" >&2
        exit 1
    fi
    echo "$what: installing ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q "${need[@]}"
}
