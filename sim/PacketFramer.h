#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/SimProtocol.h"

namespace sim {

// Cuts the byte stream from the host into packets. A status byte always starts a new packet
// (dropping a partial one), data bytes outside a packet are dropped, and there is no running
// status: after the fourth byte, data bytes are dropped until the next status byte.
class PacketFramer {
  public:
    // Takes one byte; true when it completed a packet, which is then in packet. The bytes it
    // dropped on the way (a data byte outside a packet, or the start of a packet that this
    // status byte cut short) are in stray, in the order they came; else stray is empty.
    bool push(uint8_t byte, Packet& packet, std::vector<uint8_t>& stray);
    // Forgets a partial packet without calling its bytes stray: the line went away.
    void reset() { count = 0; }

  private:
    Packet current{};
    size_t count = 0;  // bytes of the current packet so far; 0 while none has begun
};

}  // namespace sim
