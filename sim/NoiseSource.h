#pragma once

#include <cstdint>
#include <vector>

namespace sim {

// Line noise put in front of replies, to show that the host's framing takes a reply intact
// out of whatever came before it. Deterministic for a seed, on every platform: the draws
// come from a generator of our own, not from a standard distribution.
class NoiseSource {
  public:
    explicit NoiseSource(uint64_t seed) : state(seed) {}

    // Zero to three items: stray data bytes, a packet cut short, or a whole packet with a
    // code the host ignores. Framed by the host's rules, none of it reaches the host as a
    // packet it acts on, and the reply that follows arrives whole.
    std::vector<uint8_t> beforeReply();

  private:
    enum class Item { StrayBytes, CutPacket, IgnoredPacket };

    uint64_t next();
    unsigned below(unsigned bound);
    uint8_t dataByte();
    uint8_t ignoredCode();
    void append(Item item, std::vector<uint8_t>& bytes);

    uint64_t state;
};

}  // namespace sim
