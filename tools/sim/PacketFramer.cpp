/*
 * Rebuilds four-byte packets from a byte stream, starting afresh at each status byte and dropping
 * data bytes that follow none.
 */
#include "tools/sim/PacketFramer.h"

namespace sim {

bool PacketFramer::push(uint8_t byte, Packet& packet) {
    if (isStatusByte(byte)) {
        current[0] = byte;
        count = 1;
        return false;
    }
    if (count == 0) return false;
    current[count++] = byte;
    if (count < current.size()) return false;
    packet = current;
    count = 0;
    return true;
}

}  // namespace sim
