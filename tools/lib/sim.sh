# shellcheck shell=bash
# Starting and stopping the simulated sub-CPU, for the scripts in tools/ that run the tool
# against it; they source this file. The scripts run in a private /dev (vantorel-devns), where
# the simulator's pseudo-terminal can stand at the tool's device path.
#
#   start_sim [--fifo PRIORITY] OPTION...   starts vantorel-subcpu-sim from $bin with its
#       link at /dev/ttymxc2 and these options (at SCHED_FIFO PRIORITY with --fifo, as the
#       processor of its own that it stands for), and returns once its device is in place;
#       its ready line ("ready /dev/pts/N") is then in $sim_ready. Ends the script if it does
#       not start.
#   stop_sim                                ends it, if one runs, and waits for its end.
#
# One simulator at a time: start_sim after stop_sim.

sim_pid=
sim_ready=

start_sim() {
    local run=()
    if [ "${1:-}" = --fifo ]; then
        run=(chrt -f "$2")
        shift 2
    fi
    # shellcheck disable=SC2154 # bin is set by the script that sources this file
    coproc SIM { exec "${run[@]}" "$bin/vantorel-subcpu-sim" --link /dev/ttymxc2 "$@"; }
    # shellcheck disable=SC2153 # coproc sets SIM_PID
    sim_pid=$SIM_PID
    sim_ready=
    read -r sim_ready <&"${SIM[0]}" || true
    case $sim_ready in ready*) ;; *)
        echo "${0##*/}: the simulator did not start ($*)" >&2
        exit 1
        ;;
    esac
}

stop_sim() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2> /dev/null || true
        wait "$sim_pid" 2> /dev/null || true
        sim_pid=
    fi
}
