#include "base/cCurTime.h"

#include <cstdint>
#include <ctime>
#include <sys/time.h>
#include <sys/times.h>
#include <unistd.h>

cCurTime gTime;

namespace {

// One CPU-time clock: its own base, recorded on its first call.
struct CpuClockBase {
    bool recorded = false;
    long ticksPerSecond = 0;
    tms base{};
};

int cpuMillisecondsSince(CpuClockBase& clock, clock_t tms::*field) {
    tms now{};
    if (!clock.recorded) {
        clock.ticksPerSecond = sysconf(_SC_CLK_TCK);
        times(&clock.base);
        clock.recorded = true;
        return 0;
    }
    // Without a tick rate there is nothing sensible to convert: report no time.
    if (clock.ticksPerSecond <= 0) return 0;
    times(&now);
    int64_t ticks = static_cast<int64_t>(now.*field) - static_cast<int64_t>(clock.base.*field);
    return static_cast<int>(ticks * 1000 / clock.ticksPerSecond);
}

}  // namespace

int cCurTime::getCurrentTime() {
    static bool recorded = false;
    static timeval base{};
    timeval now{};
    if (!recorded) {
        gettimeofday(&base, nullptr);
        recorded = true;
        return 0;
    }
    gettimeofday(&now, nullptr);
    // The microsecond difference is truncated on its own, before it is added.
    int64_t ms = (static_cast<int64_t>(now.tv_sec) - base.tv_sec) * 1000 +
                 (static_cast<int64_t>(now.tv_usec) - base.tv_usec) / 1000;
    return static_cast<int>(static_cast<uint32_t>(ms));
}

int cCurTime::getCurrentTimeMicroSec() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<int>(now.tv_usec);
}

int cCurTime::getUserCpuTime() {
    static CpuClockBase clock;
    return cpuMillisecondsSince(clock, &tms::tms_utime);
}

int cCurTime::getSystemCpuTime() {
    static CpuClockBase clock;
    return cpuMillisecondsSince(clock, &tms::tms_stime);
}

long long cCurTime::getMonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
