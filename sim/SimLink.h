#pragma once

#include <cstdint>
#include <vector>

#include "sim/SimProtocol.h"

namespace sim {

// What the sub-CPU's behaviour needs from the line it sits on.
class SimLink {
  public:
    virtual ~SimLink() = default;

    // Queues noise (possibly none) and then one packet, back to back and in this order.
    virtual void send(const std::vector<uint8_t>& noise, const Packet& packet) = 0;
    // Queues bytes as they are, whatever their framing.
    virtual void sendRaw(const std::vector<uint8_t>& bytes) = 0;
    // Closes the line for good: the host reads end of file from now on.
    virtual void hangUp() = 0;
    // Ends the simulator with status 0.
    virtual void quit() = 0;
    // Something that happened to the sub-CPU itself ("reset", "replay-line-down"), for the
    // log: one word.
    virtual void note(const char* what) = 0;
};

}  // namespace sim
