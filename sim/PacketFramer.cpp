/*
 * Builds packets byte by byte in current, where count tells how many bytes are valid between
 * calls.
 */
#include "sim/PacketFramer.h"

namespace sim {

bool PacketFramer::push(uint8_t byte, Packet& packet, std::vector<uint8_t>& stray) {
    stray.clear();
    if (isStatusByte(byte)) {
        // After a whole packet count is 0, so nothing is stray here.
        stray.assign(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(count));
        current[0] = byte;
        count = 1;
        return false;
    }
    if (count == 0) {
        stray.push_back(byte);
        return false;
    }
    current[count++] = byte;
    if (count < current.size()) return false;
    packet = current;
    count = 0;
    return true;
}

}  // namespace sim
