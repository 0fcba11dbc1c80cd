#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>

#include "sim/NoiseSource.h"
#include "sim/SimProtocol.h"

namespace sim {

// The resolution of every time the simulator is given: times may have a fraction.
using Duration = std::chrono::microseconds;

// What the sub-CPU reports and how it behaves on the line: set from the command line at
// start, changed by commands while it runs.
struct PanelState {
    std::bitset<kSwitchCount> switchesOn;
    std::array<uint8_t, 3> version{1, 5, 12};
    std::bitset<kGpioLines> gpioHigh;
    std::array<uint16_t, kAdChannels> ad{};
    std::array<uint16_t, kAdChannels> adRaw{};

    // Silent: no reply and nothing of its own; packets sent by command still go out.
    bool silent = false;
    Duration replyDelay{0};
    std::optional<NoiseSource> noise;  // none: replies go out clean
};

}  // namespace sim
