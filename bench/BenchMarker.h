#pragma once

#include <cstdint>

#include "subcpu/SubcpuPacket.h"

namespace bench {

// The packet vantorel-bench-run writes to the line just before it starts the tool, and that
// vantorel-bench-figures looks for in the simulator's log: the state of LED 0, which the
// simulated sub-CPU logs with its own clock and otherwise ignores.
constexpr uint8_t kMarker[subcpu::kPacketSize] = {subcpu::OUT_LED_STATE, 0x00, 0x00, 0x00};

}  // namespace bench
