#pragma once

#include <cstddef>
#include <vector>

#include "tests/support/HostLine.h"

namespace testenv {

// The host's framing written again, as a reference that the simulator's noise and the
// driver's receive path are held against: a status byte always starts a packet (cutting
// short one that was under way), the fourth byte ends it, and data bytes outside a packet
// are dropped. No running status.
class ReferenceFramer {
  public:
    // The packets these bytes complete; a partial one is kept for the next call.
    std::vector<Packet> feed(const Bytes& bytes);

    int cutPackets = 0;  // packets cut short by a status byte
    int strayBytes = 0;  // data bytes outside a packet

  private:
    Packet current{};
    size_t count = 0;
};

// Whether the host acts on a packet with this code; it takes every other one off the line
// and ignores it.
bool hostActsOn(unsigned char code);

// The raw bytes on the host's line up to the last of count packets the host acts on (framed
// as above, whatever noise comes between them), and what follows until the line is quiet.
// Gives up after timeoutMs.
Bytes receiveActedOn(const HostLine& host, size_t count, int timeoutMs = 10000);

}  // namespace testenv
