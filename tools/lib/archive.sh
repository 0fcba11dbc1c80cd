# shellcheck shell=bash
# The Debian archive that this machine's apt sources name, for the scripts in tools/ that
# make a Debian tree of their own; they source this file. Taking it from the sources at run
# time keeps host names out of the repository and uses the machine's own mirror.
#
#   archive_for SUITE   prints the first archive in the apt sources (one-line and deb822
#       style) that has the main component of SUITE; nothing when none has.

archive_for() {
    local suite=$1
    {
        sed -E 's/#.*//; s/\[[^]]*\]//' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
            2> /dev/null |
            awk -v suite="$suite" '$1 == "deb" && $3 == suite {
                for (i = 4; i <= NF; i++) if ($i == "main") print $2 }'
        cat /etc/apt/sources.list.d/*.sources 2> /dev/null | awk -v suite="$suite" '
            BEGIN { RS = ""; FS = "\n" }
            {
                delete field
                for (i = 1; i <= NF; i++) {
                    line = $i
                    if (line ~ /^#/) continue
                    if (line ~ /^[ \t]/) { field[key] = field[key] " " line; continue }
                    key = tolower(line); sub(/:.*/, "", key)
                    value = line; sub(/^[^:]*:/, "", value)
                    field[key] = value
                }
                if (tolower(field["enabled"]) ~ /no/) next
                if ((" " field["types"] " ") !~ /[ \t]deb[ \t]/) next
                if ((" " field["suites"] " ") !~ ("[ \t]" suite "[ \t]")) next
                if ((" " field["components"] " ") !~ /[ \t]main[ \t]/) next
                split(field["uris"], uris, " ")
                print uris[1]
            }'
    } | head -n 1
}
