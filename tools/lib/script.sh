# shellcheck shell=bash
# What the scripts in tools/ say about themselves; they source this file after changing to
# the top of the tree.
#
#   print_help                prints the comment at the top of the script, from line 2 up to
#       "set -euo pipefail", without its "# " marks.
#   print_help_lines FIRST LAST   the same for lines FIRST to LAST of it only.
#   offer_help ARG...         prints the help and ends the script when the first argument is
#       -h or --help.
#   need_commands COMMAND...  ends the script, naming every COMMAND that is not on the PATH,
#       when any is missing. Meant for after tools/install-deps, as a check that it did its
#       part, or for scripts that leave installing to the user.

print_help() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }

print_help_lines() { sed -n "$1,$2s/^# \\{0,1\\}//p" "$0"; }

offer_help() {
    case ${1:-} in -h | --help)
        print_help
        exit 0
        ;;
    esac
}

need_commands() {
    local command missing=()
    for command in "$@"; do
        command -v "$command" > /dev/null || missing+=("$command")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "${0##*/}: missing ${missing[*]}; run tools/install-deps all" >&2
        exit 1
    fi
}
