# shellcheck shell=bash
# The opening of the scripts in tools/ that run what they build; they source this file after
# changing to the top of the tree (and install the packages with tools/install-deps first).
#
#   build_preset [-q] [-j JOBS] PRESET [-DNAME=VALUE...] [TARGET...]
#       configures PRESET (its output hidden, with the -D settings) and builds the TARGETs
#       (all of them when none is named) with JOBS jobs (default: one a processor); -q hides
#       the build's output too. Fails when either step fails.
#   enter_private_dev ARG...   runs this script again as "$0 --inside ARG..." in a private
#       /dev (vantorel-devns from $bin), in this process's place.
#   rerun_in_private_dev ARG...  the same as a child, for a script that has work left after
#       it; returns its status.

build_preset() {
    local quiet=false jobs preset word configure=() targets=()
    jobs=$(nproc)
    while [ $# -gt 0 ]; do
        case $1 in
            -q) quiet=true ;;
            -j) jobs=$2; shift ;;
            *) break ;;
        esac
        shift
    done
    preset=$1
    shift
    for word in "$@"; do
        case $word in
            -D*) configure+=("$word") ;;
            *) targets+=("$word") ;;
        esac
    done
    cmake --preset "$preset" "${configure[@]}" > /dev/null || return
    local build_step=(cmake --build --preset "$preset" -j"$jobs")
    [ ${#targets[@]} -eq 0 ] || build_step+=(--target "${targets[@]}")
    if $quiet; then
        "${build_step[@]}" > /dev/null
    else
        "${build_step[@]}"
    fi
}

# shellcheck disable=SC2154 # bin is set by the script that sources this file
enter_private_dev() { exec "$bin/vantorel-devns" "$0" --inside "$@"; }

rerun_in_private_dev() { "$bin/vantorel-devns" "$0" --inside "$@"; }
