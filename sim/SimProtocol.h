#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "subcpu/SubcpuPacket.h"

// The wire as the sub-CPU sees it: the codes and field widths come from the one header that
// names the protocol, so that the two sides cannot drift apart. The byte-exact tables of the
// tests, not this peer, are what checks those names against the bytes.
namespace sim {

// Status byte, d1, d2, d3.
using Packet = std::array<uint8_t, 4>;

using subcpu::isStatusByte;
using subcpu::kDataMask;
using subcpu::kStatusBit;

// Codes whose packets change something on the host. Noise may start one of these but must
// never complete it.
constexpr uint8_t kHostActsOn[] = {
    subcpu::IN_SWITCH_EVENT,      subcpu::IN_ENCODER_EVENT,       subcpu::IN_AD_EVENT,
    subcpu::IN_GPIO_EVENT,        subcpu::IN_KEY_EVENT,           subcpu::IN_KEY2_EVENT,
    subcpu::IN_WIDE_VALUE_EVENT,  subcpu::IN_REQUEST_POWER_OFF,   subcpu::IN_REPLY_VERSION,
    subcpu::IN_REPLY_GPIO_STATUS, subcpu::IN_REPLY_SWITCH_STATUS, subcpu::IN_REPLY_AD_VALUE,
    subcpu::IN_REPLY_AD_RAW_VALUE};

constexpr bool hostActsOn(uint8_t code) {
    for (uint8_t known : kHostActsOn) {
        if (known == code) return true;
    }
    return false;
}

// Scan control: d1 holds the sources, d3 says start or stop.
constexpr uint8_t kScanSourceSwitches = subcpu::scan::D1_SWITCH;
constexpr uint8_t kScanStart = subcpu::scan::START;

// The firmware's power-off guard reads "POF"; the host ignores the request unless all three
// bytes match, so one changed byte is enough to test the refusal.
constexpr std::array<uint8_t, 3> kPowerOffGuard = {
    subcpu::kPowerOffGuard[0], subcpu::kPowerOffGuard[1], subcpu::kPowerOffGuard[2]};
constexpr uint8_t kWrongGuardLastByte = 0x47;
static_assert(kWrongGuardLastByte != kPowerOffGuard[2]);

constexpr int kSwitchColumns = subcpu::kSwitchColumns;
constexpr int kSwitchCount = subcpu::kSwitchCount;
constexpr int kGpioLines = 1 << subcpu::kLineBits;
constexpr int kAdChannels = 1 << subcpu::kChannelBits;
// A 10-bit analog value travels as two 5-bit halves, high half in d2.
constexpr int kHalfBits = subcpu::kHalfBits;
constexpr unsigned kAdMax = subcpu::fieldMax(2 * kHalfBits);

constexpr uint8_t kRowMask = subcpu::fieldMax(subcpu::kRowBits);
constexpr uint8_t kColumnMask = subcpu::fieldMax(subcpu::kColumnBits);
constexpr uint8_t kLineMask = subcpu::fieldMax(subcpu::kLineBits);
constexpr uint8_t kChannelMask = subcpu::fieldMax(subcpu::kChannelBits);
constexpr uint8_t kHalfMask = subcpu::fieldMax(kHalfBits);

static_assert(kSwitchCount == (kRowMask + 1) * kSwitchColumns);
static_assert(kSwitchColumns == kColumnMask + 1);
static_assert(kGpioLines == kLineMask + 1);
static_assert(kAdChannels == kChannelMask + 1);

constexpr uint8_t highHalf(unsigned value) {
    return static_cast<uint8_t>(subcpu::highHalf(static_cast<int>(value)));
}
constexpr uint8_t lowHalf(unsigned value) {
    return static_cast<uint8_t>(subcpu::lowHalf(static_cast<int>(value)));
}
static_assert((highHalf(kAdMax) << kHalfBits | lowHalf(kAdMax)) == kAdMax);

// The one place where outgoing packets are built: the code gets its status bit, the data
// bytes lose theirs.
constexpr Packet makePacket(uint8_t code, uint8_t d1, uint8_t d2, uint8_t d3) {
    return {static_cast<uint8_t>(code | kStatusBit), static_cast<uint8_t>(d1 & kDataMask),
            static_cast<uint8_t>(d2 & kDataMask), static_cast<uint8_t>(d3 & kDataMask)};
}

// Field ranges of the messages the sub-CPU sends; the encoders below assume values in them.
constexpr int kEncoders = 1 << subcpu::kEncoderBits;
constexpr int kEncoderDeltaMin = -128;
constexpr int kEncoderDeltaMax = 127;
constexpr unsigned kKeyMax = subcpu::fieldMax(subcpu::kDataBits);
constexpr unsigned kVelocityMax = subcpu::fieldMax(subcpu::kVelocityHighBits + subcpu::kDataBits);
constexpr unsigned kWideIndexMax = subcpu::fieldMax(subcpu::kDataBits);
constexpr unsigned kWideValueMax = 0xFFFC;
// The wide value travels as bits 2..15: its two low bits are always clear.
constexpr unsigned kWideValueLowBits = 0x3;

// Key kinds, as in a MIDI channel message: the high nibble of d1 with bit 7 dropped.
enum class KeyKind : uint8_t {
    Off = subcpu::KEY_OFF,
    On = subcpu::KEY_ON,
    Pressure = subcpu::KEY_PRESSURE
};

constexpr Packet switchPacket(uint8_t code, unsigned index, bool on) {
    return makePacket(code, static_cast<uint8_t>(subcpu::switchRow(static_cast<int>(index))),
                      static_cast<uint8_t>(subcpu::switchColumn(static_cast<int>(index))),
                      on ? 1 : 0);
}

// Analog event and replies: the 10-bit value as two 5-bit halves.
constexpr Packet analogPacket(uint8_t code, unsigned channel, unsigned value) {
    return makePacket(code, static_cast<uint8_t>(channel & kChannelMask), highHalf(value),
                      lowHalf(value));
}

constexpr Packet gpioPacket(uint8_t code, unsigned line, bool held, bool high) {
    return makePacket(code, static_cast<uint8_t>(line & kLineMask), held ? 1 : 0, high ? 1 : 0);
}

// The 8-bit two's-complement delta, low nibble in d2 and high nibble in d3.
constexpr Packet encoderEvent(unsigned encoder, int delta) {
    const auto bits = static_cast<uint8_t>(delta);
    return makePacket(
        subcpu::IN_ENCODER_EVENT,
        static_cast<uint8_t>(subcpu::field<subcpu::kEncoderBits>(static_cast<int>(encoder))),
        static_cast<uint8_t>(subcpu::field<subcpu::kEncoderBits>(bits)),
        static_cast<uint8_t>(bits >> subcpu::kEncoderBits));
}

// The 11-bit velocity: bits 7..10 beside the kind in d1, bits 0..6 in d3. Pressure carries
// its value where the key goes.
constexpr Packet keyEvent(uint8_t code, KeyKind kind, unsigned key, unsigned velocity) {
    const auto kindBits = static_cast<uint8_t>(static_cast<uint8_t>(kind) & subcpu::kKeyKindBits);
    const int velocityHigh =
        subcpu::field<subcpu::kVelocityHighBits>(static_cast<int>(velocity >> subcpu::kDataBits));
    return makePacket(code, static_cast<uint8_t>(kindBits | velocityHigh),
                      static_cast<uint8_t>(key), static_cast<uint8_t>(velocity));
}

constexpr Packet wideValueEvent(unsigned index, unsigned value) {
    return makePacket(subcpu::IN_WIDE_VALUE_EVENT, static_cast<uint8_t>(index),
                      static_cast<uint8_t>(value >> 9), static_cast<uint8_t>(value >> 2));
}

constexpr Packet versionReply(const std::array<uint8_t, 3>& version) {
    return makePacket(subcpu::IN_REPLY_VERSION, version[0], version[1], version[2]);
}

constexpr Packet powerOffRequest(bool wrongGuard) {
    return makePacket(subcpu::IN_REQUEST_POWER_OFF, kPowerOffGuard[0], kPowerOffGuard[1],
                      wrongGuard ? kWrongGuardLastByte : kPowerOffGuard[2]);
}

// std::array's own comparison is not constexpr before C++20.
constexpr bool samePacket(const Packet& a, const Packet& b) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}
static_assert(samePacket(encoderEvent(0, -1), {0x81, 0x00, 0x0F, 0x0F}));
static_assert(samePacket(encoderEvent(1, -128), {0x81, 0x01, 0x00, 0x08}));
static_assert(samePacket(keyEvent(subcpu::IN_KEY_EVENT, KeyKind::On, 60, 2047),
                         {0x86, 0x1F, 0x3C, 0x7F}));
static_assert(samePacket(keyEvent(subcpu::IN_KEY_EVENT, KeyKind::Pressure, 64, 0),
                         {0x86, 0x50, 0x40, 0}));
static_assert(samePacket(wideValueEvent(0, kWideValueMax), {0x88, 0x00, 0x7F, 0x7F}));
static_assert(samePacket(wideValueEvent(0, 516), {0x88, 0x00, 0x01, 0x01}));

}  // namespace sim
