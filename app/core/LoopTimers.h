#pragma once

#include <cstdint>
#include <systemd/sd-event.h>

// The rooms' timers on an sd-event loop, made and set one way: monotonic, within a millisecond
// of their time (the reply waits are tens of them), off until armed.
namespace core {

// A timer on the loop, off; sd-event's result (less than 0: -errno).
int addTimer(sd_event* loop, sd_event_source** timer, sd_event_time_handler_t handler, void* data);
// The timer at atMs (monotonic milliseconds) once, or off for -1. A null timer is left alone.
void armTimer(sd_event_source* timer, long long atMs);

}  // namespace core
