#include "app/core/LoopTimers.h"

#include <ctime>

namespace core {

namespace {

constexpr uint64_t kTimerAccuracyUsec = 1000;

}  // namespace

int addTimer(sd_event* loop, sd_event_source** timer, sd_event_time_handler_t handler, void* data) {
    const int added = sd_event_add_time(loop, timer, CLOCK_MONOTONIC, UINT64_MAX,
                                        kTimerAccuracyUsec, handler, data);
    return added < 0 ? added : sd_event_source_set_enabled(*timer, SD_EVENT_OFF);
}

void armTimer(sd_event_source* timer, long long atMs) {
    if (timer == nullptr) return;
    if (atMs < 0) {
        sd_event_source_set_enabled(timer, SD_EVENT_OFF);
        return;
    }
    sd_event_source_set_time(timer, static_cast<uint64_t>(atMs) * 1000);
    sd_event_source_set_enabled(timer, SD_EVENT_ONESHOT);
}

}  // namespace core
