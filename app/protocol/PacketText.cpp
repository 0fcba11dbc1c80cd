// A packet's four bytes as the protocol writes them, and read back: a translation unit of its
// own, for the programs that need only these of EventFormat.h.

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "app/protocol/EventFormat.h"

namespace protocol {

std::string packetText(const unsigned char (&packet)[subcpu::kPacketSize]) {
    char text[3 * subcpu::kPacketSize] = {};
    std::snprintf(text, sizeof(text), "%02X %02X %02X %02X", packet[0], packet[1], packet[2],
                  packet[3]);
    return text;
}

bool packetFromText(const std::string& text, unsigned char (&packet)[subcpu::kPacketSize]) {
    if (text.size() != 3 * subcpu::kPacketSize - 1) return false;
    unsigned char bytes[subcpu::kPacketSize] = {};
    for (int i = 0; i < subcpu::kPacketSize; ++i) {
        unsigned value = 0;
        for (int j = 0; j < 2; ++j) {
            const char c = text[static_cast<size_t>(3 * i + j)];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                     : -1;
            if (digit < 0) return false;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        if (i + 1 < subcpu::kPacketSize && text[static_cast<size_t>(3 * i + 2)] != ' ')
            return false;
        bytes[i] = static_cast<unsigned char>(value);
    }
    std::copy(std::begin(bytes), std::end(bytes), packet);
    return true;
}

}  // namespace protocol
