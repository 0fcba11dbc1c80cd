#include "base/cDelay.h"

#include <cerrno>
#include <ctime>

namespace {

int sleepFully(timespec span) {
    // nanosleep writes the time still left back into span when a signal interrupts it.
    while (nanosleep(&span, &span) == -1) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace

int cDelay::delay(unsigned int seconds) { return sleepFully({static_cast<time_t>(seconds), 0}); }

int cDelay::mdelay(unsigned int milliseconds) {
    return sleepFully({static_cast<time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * 1000000L});
}

int cDelay::udelay(unsigned int microseconds) {
    return sleepFully({static_cast<time_t>(microseconds / 1000000),
                       static_cast<long>(microseconds % 1000000) * 1000L});
}
