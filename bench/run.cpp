// vantorel-bench-run: runs one command and reports what its parent can see of it, for
// tools/bench. Usage:
//   vantorel-bench-run [--marker DEVICE] [--report FILE] [--timeout S] -- COMMAND [ARG...]
// Appends one line to FILE (standard error without --report):
//   status=N wall_us=N user_us=N sys_us=N maxrss_kib=N start_ns=N end_ns=N [marker_ns=N]
// Times are CLOCK_MONOTONIC; start and end enclose fork and wait4, so the wall time holds the
// whole life of the process, loading and exit included. CPU time and peak memory are the
// child's own, from wait4.
//
// --marker writes the marker packet (bench/BenchMarker.h) to DEVICE before the command
// starts. The simulated sub-CPU logs it with its own clock and otherwise ignores it, so
// marker_ns ties the simulator's log times to this clock.
//
// A command still running after --timeout seconds (default 60) is killed, so that a tool
// that misses its cue cannot hang the whole benchmark; it then reports status 137.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/BenchMarker.h"

namespace {

volatile sig_atomic_t childPid = 0;

void killChild(int) {
    if (childPid > 0) kill(childPid, SIGKILL);
}

long long nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

long long microseconds(const timeval& t) {
    return static_cast<long long>(t.tv_sec) * 1000000LL + t.tv_usec;
}

// The midpoint of the write: the packet left somewhere between the two readings, which on
// a pty are a few microseconds apart.
bool writeMarker(const char* device, long long& at) {
    const int fd = open(device, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    const long long before = nowNs();
    const ssize_t written = write(fd, bench::kMarker, sizeof(bench::kMarker));
    const long long after = nowNs();
    close(fd);
    at = before + (after - before) / 2;
    return written == static_cast<ssize_t>(sizeof(bench::kMarker));
}

int usage() {
    std::fprintf(stderr,
                 "usage: vantorel-bench-run [--marker DEVICE] [--report FILE] [--timeout S] -- "
                 "COMMAND [ARG...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const char* marker = nullptr;
    const char* report = nullptr;
    unsigned timeoutSeconds = 60;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string arg = argv[first];
        if (arg == "--") {
            ++first;
            break;
        }
        if (first + 1 >= argc) return usage();
        if (arg == "--marker") {
            marker = argv[++first];
        } else if (arg == "--report") {
            report = argv[++first];
        } else if (arg == "--timeout") {
            timeoutSeconds = static_cast<unsigned>(std::strtoul(argv[++first], nullptr, 10));
        } else {
            return usage();
        }
    }
    if (first >= argc) return usage();

    long long markerNs = 0;
    if (marker != nullptr && !writeMarker(marker, markerNs)) {
        std::fprintf(stderr, "vantorel-bench-run: marker on %s: %s\n", marker,
                     std::strerror(errno));
        return 1;
    }

    const long long start = nowNs();
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        execvp(argv[first], argv + first);
        _exit(127);
    }
    childPid = pid;
    struct sigaction onAlarm {};
    onAlarm.sa_handler = killChild;
    sigaction(SIGALRM, &onAlarm, nullptr);
    alarm(timeoutSeconds);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return 1;
    }
    const long long end = nowNs();

    FILE* out = report != nullptr ? std::fopen(report, "a") : stderr;
    if (out == nullptr) return 1;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::fprintf(out,
                 "status=%d wall_us=%lld user_us=%lld sys_us=%lld maxrss_kib=%ld start_ns=%lld "
                 "end_ns=%lld",
                 code, (end - start) / 1000, microseconds(usage.ru_utime),
                 microseconds(usage.ru_stime), usage.ru_maxrss, start, end);
    if (marker != nullptr) std::fprintf(out, " marker_ns=%lld", markerNs);
    std::fprintf(out, "\n");
    if (out != stderr) std::fclose(out);
    return code;
}
