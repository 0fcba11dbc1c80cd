/*
 * Cuts a byte stream into four-byte packets with a small state machine, where count is the number
 * of bytes held of the current packet. receiveActedOn() runs it over live input only to know when
 * to stop, and returns the raw bytes.
 */
#include "tests/support/ReferenceFramer.h"

#include <algorithm>
#include <iterator>

#include "tests/support/TestEnv.h"

namespace testenv {

// The bytes 28 C0 01 C1 02 03 04 give one stray byte (28), one cut packet (C0 01) and the packet
// C1 02 03 04.
std::vector<Packet> ReferenceFramer::feed(const Bytes& bytes) {
    std::vector<Packet> packets;
    for (unsigned char byte : bytes) {
        if (byte & 0x80) {
            if (count > 0) ++cutPackets;
            current[0] = byte;
            count = 1;
        } else if (count == 0) {
            ++strayBytes;
        } else {
            current[count++] = byte;
            if (count == current.size()) {
                packets.push_back(current);
                count = 0;
            }
        }
    }
    return packets;
}

bool hostActsOn(unsigned char code) {
    static const unsigned char kCodes[] = {0x80, 0x81, 0x83, 0x84, 0x86, 0x87, 0x88,
                                           0xB3, 0xC0, 0xC1, 0xC2, 0xC4, 0xC5};
    return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

Bytes receiveActedOn(const HostLine& host, size_t count, int timeoutMs) {
    Bytes raw;
    ReferenceFramer framer;
    size_t framed = 0;
    const auto start = Clock::now();
    while (framed < count && msSince(start) < timeoutMs) {
        Bytes chunk = host.receive(1, 1000);
        const Bytes more = host.drain(5);
        chunk.insert(chunk.end(), more.begin(), more.end());
        raw.insert(raw.end(), chunk.begin(), chunk.end());
        // The framer outlives the chunk, so a packet split between two reads still counts. Each
        // packet adds 1 or 0.
        for (const Packet& packet : framer.feed(chunk)) framed += hostActsOn(packet[0]);
    }
    const Bytes after = host.drain();
    raw.insert(raw.end(), after.begin(), after.end());
    return raw;
}

}  // namespace testenv
