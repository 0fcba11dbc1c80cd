#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The wire as the sub-CPU sees it. Written here again rather than taken from the product's
// headers: the simulator is a peer of its own, so a wrong constant on either side shows up
// as a failing test instead of agreeing with itself.
namespace sim {

// Status byte, d1, d2, d3.
using Packet = std::array<uint8_t, 4>;

constexpr uint8_t kStatusBit = 0x80;
constexpr uint8_t kDataMask = 0x7F;

constexpr bool isStatusByte(uint8_t byte) { return (byte & kStatusBit) != 0; }

enum Code : uint8_t {
    // Sub-CPU to host.
    kSwitchEvent = 0x80,
    kPowerOffRequest = 0xB3,
    kVersionReply = 0xC0,
    kGpioReply = 0xC1,
    kSwitchReply = 0xC2,
    kAdReply = 0xC4,
    kAdRawReply = 0xC5,
    // Host to sub-CPU.
    kScanControl = 0xA0,
    kVersionRequest = 0xB0,
    kGpioRequest = 0xB1,
    kSwitchRequest = 0xB2,
    kAdRequest = 0xB4,
    kAdRawRequest = 0xB5,
};

// Codes whose packets change something on the host. Noise may start one of these but must
// never complete it.
constexpr uint8_t kHostActsOn[] = {0x80, 0x81, 0x83, 0x84, 0x86, 0x87, 0x88,
                                   0xB3, 0xC0, 0xC1, 0xC2, 0xC4, 0xC5};

constexpr bool hostActsOn(uint8_t code) {
    for (uint8_t known : kHostActsOn) {
        if (known == code) return true;
    }
    return false;
}

// Scan control: d1 holds the sources, d3 says start or stop.
constexpr uint8_t kScanSourceSwitches = 0x01;
constexpr uint8_t kScanStart = 1;

// The firmware's power-off guard reads "POF"; the host ignores the request unless all three
// bytes match, so one changed byte is enough to test the refusal.
constexpr std::array<uint8_t, 3> kPowerOffGuard = {0x50, 0x4F, 0x46};
constexpr uint8_t kWrongGuardLastByte = 0x47;
static_assert(kWrongGuardLastByte != kPowerOffGuard[2]);

constexpr int kSwitchColumns = 8;
constexpr int kSwitchCount = 128;
constexpr int kGpioLines = 16;
constexpr int kAdChannels = 64;
constexpr unsigned kAdMax = 1023;

constexpr uint8_t kRowMask = 0x0F;
constexpr uint8_t kColumnMask = 0x07;
constexpr uint8_t kLineMask = 0x0F;
constexpr uint8_t kChannelMask = 0x3F;
// A 10-bit analog value travels as two 5-bit halves, high half in d2.
constexpr uint8_t kHalfMask = 0x1F;
constexpr int kHalfBits = 5;

static_assert(kSwitchCount == (kRowMask + 1) * kSwitchColumns);
static_assert(kSwitchColumns == kColumnMask + 1);
static_assert(kGpioLines == kLineMask + 1);
static_assert(kAdChannels == kChannelMask + 1);

constexpr uint8_t highHalf(unsigned value) { return (value >> kHalfBits) & kHalfMask; }
constexpr uint8_t lowHalf(unsigned value) { return value & kHalfMask; }
static_assert((highHalf(kAdMax) << kHalfBits | lowHalf(kAdMax)) == kAdMax);

// The one place where outgoing packets are built: the code gets its status bit, the data
// bytes lose theirs.
constexpr Packet makePacket(uint8_t code, uint8_t d1, uint8_t d2, uint8_t d3) {
    return {static_cast<uint8_t>(code | kStatusBit), static_cast<uint8_t>(d1 & kDataMask),
            static_cast<uint8_t>(d2 & kDataMask), static_cast<uint8_t>(d3 & kDataMask)};
}

}  // namespace sim
