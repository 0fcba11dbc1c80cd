#include "sim/NoiseSource.h"

#include <iterator>

#include "sim/SimProtocol.h"

namespace sim {

namespace {

constexpr unsigned kMaxItems = 3;
constexpr unsigned kMaxStrayBytes = 3;

}  // namespace

// splitmix64: small, fast, and the same sequence everywhere.
uint64_t NoiseSource::next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

unsigned NoiseSource::below(unsigned bound) { return static_cast<unsigned>(next() % bound); }

uint8_t NoiseSource::dataByte() { return static_cast<uint8_t>(below(kDataMask + 1u)); }

uint8_t NoiseSource::ignoredCode() {
    for (;;) {
        auto code = static_cast<uint8_t>(kStatusBit | below(kDataMask + 1u));
        if (!hostActsOn(code)) return code;
    }
}

std::vector<uint8_t> NoiseSource::beforeReply() {
    std::vector<uint8_t> bytes;
    const unsigned items = below(kMaxItems + 1);
    bool afterCut = false;
    for (unsigned i = 0; i < items; ++i) {
        // Stray data bytes right after a cut packet would complete it.
        auto item = static_cast<Item>(afterCut ? 1 + below(2) : below(3));
        append(item, bytes);
        afterCut = item == Item::CutPacket;
    }
    return bytes;
}

void NoiseSource::append(Item item, std::vector<uint8_t>& bytes) {
    switch (item) {
        case Item::StrayBytes:
            for (unsigned n = 1 + below(kMaxStrayBytes); n > 0; --n) bytes.push_back(dataByte());
            break;
        case Item::CutPacket: {
            // A code the host acts on, so that a framer which keeps a partial packet too
            // long turns it into a wrong event or reply.
            bytes.push_back(kHostActsOn[below(static_cast<unsigned>(std::size(kHostActsOn)))]);
            for (unsigned n = 1 + below(2); n > 0; --n) bytes.push_back(dataByte());
            break;
        }
        case Item::IgnoredPacket:
            bytes.push_back(ignoredCode());
            for (int n = 0; n < 3; ++n) bytes.push_back(dataByte());
            break;
    }
}

}  // namespace sim
