#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The link to the sub-CPU: fixed four-byte packets in both directions, a status byte with
// bit 7 set (the message code) and three data bytes with bit 7 clear. Bit 7 alone tells a
// status byte from a data byte; there is no length, checksum or escape.
namespace subcpu {

constexpr int kPacketSize = 4;
constexpr uint8_t kStatusBit = 0x80;
constexpr uint8_t kDataMask = 0x7F;

constexpr bool isStatusByte(uint8_t byte) { return (byte & kStatusBit) != 0; }

// Messages from the sub-CPU. A reply's code is its request's code plus 0x10.
enum InCode : uint8_t {
    IN_SWITCH_EVENT = 0x80,
    IN_ENCODER_EVENT = 0x81,
    IN_AD_EVENT = 0x83,
    IN_GPIO_EVENT = 0x84,
    IN_KEY_EVENT = 0x86,
    IN_KEY2_EVENT = 0x87,
    IN_WIDE_VALUE_EVENT = 0x88,
    IN_REQUEST_POWER_OFF = 0xB3,
    IN_REPLY_VERSION = 0xC0,
    IN_REPLY_GPIO_STATUS = 0xC1,
    IN_REPLY_SWITCH_STATUS = 0xC2,
    IN_REPLY_AD_VALUE = 0xC4,
    IN_REPLY_AD_RAW_VALUE = 0xC5,
};

// Messages to the sub-CPU.
enum OutCode : uint8_t {
    OUT_LED_STATE = 0x82,
    OUT_GPIO_OUT_STATE = 0x85,
    OUT_SCAN_CONTROL = 0xA0,
    OUT_MUTE_CTRL_STATE = 0xA1,
    OUT_VALVE_MOTOR_STEP = 0xA2,
    OUT_REQUEST_VERSION = 0xB0,
    OUT_REQUEST_GPIO_STATUS = 0xB1,
    OUT_REQUEST_SWITCH_STATUS = 0xB2,
    OUT_REQUEST_AD_VALUE = 0xB4,
    OUT_REQUEST_AD_RAW_VALUE = 0xB5,
    OUT_POWER_OFF = 0xC3,
    OUT_SETUP_SW = 0xE0,
    OUT_SETUP_LED = 0xE1,
    OUT_SETUP_LED_TIMING = 0xE2,
    OUT_SETUP_AD = 0xE4,
    OUT_SETUP_AD_DEVICE_CURVE = 0xE5,
    OUT_SETUP_AD_CHANNEL_MAP = 0xE6,
    OUT_SETUP_AD_CHANNEL_SETTING = 0xE7,
    OUT_SETUP_SERIAL_BAUD_RATE = 0xE8,
    OUT_SETUP_GPIO = 0xE9,
    OUT_SETUP_GPIO_DIR = 0xEA,
    OUT_SETUP_GPIO_ENABLE = 0xEB,
    OUT_SETUP_POWER = 0xEC,
    OUT_SETUP_JOYSTICK = 0xED,
    OUT_SETUP_ACCELEROMETER = 0xEE,
    OUT_SETUP_VALVE_MOTOR = 0xEF,
    OUT_CALIBRATE_VALVE_MOTOR = 0xF0,
    OUT_SETUP_DAC = 0xF1,
};

// Every request that the sub-CPU answers gets the reply whose code is its own plus 0x10.
constexpr bool isReplyTo(InCode reply, OutCode request) { return reply == request + 0x10; }
static_assert(isReplyTo(IN_REPLY_VERSION, OUT_REQUEST_VERSION));
static_assert(isReplyTo(IN_REPLY_GPIO_STATUS, OUT_REQUEST_GPIO_STATUS));
static_assert(isReplyTo(IN_REPLY_SWITCH_STATUS, OUT_REQUEST_SWITCH_STATUS));
static_assert(isReplyTo(IN_REPLY_AD_VALUE, OUT_REQUEST_AD_VALUE));
static_assert(isReplyTo(IN_REPLY_AD_RAW_VALUE, OUT_REQUEST_AD_RAW_VALUE));

// The low Width bits of a value: one field of a data byte. Bits above the field are dropped
// without notice, and a negative value gives its two's-complement bits.
template <int Width>
constexpr int field(int value) {
    static_assert(Width >= 1 && Width <= 7, "a field lies within the seven bits of a data byte");
    return value & ((1 << Width) - 1);
}

// The largest value a field of Width bits carries.
constexpr int fieldMax(int width) { return (1 << width) - 1; }

// Widths of the fields whose meaning the host knows; the same in both directions.
constexpr int kDataBits = 7;          // a whole data byte, 0..127
constexpr int kRowBits = 4;           // switch row (scan line), 0..15
constexpr int kColumnBits = 3;        // switch column, 0..7
constexpr int kChannelBits = 6;       // analog channel, 0..63
constexpr int kLineBits = 4;          // GPIO line, 0..15
constexpr int kHalfBits = 5;          // each half of a ten-bit analog or DAC value
constexpr int kCountBits = 4;         // a one-based count of the set-ups (lines, devices), 1..16
constexpr int kEncoderBits = 4;       // encoder number, 0..15; also each nibble of its delta
constexpr int kVelocityHighBits = 4;  // a key velocity's bits 7-10, beside the key kind in d1
constexpr int kLedBits = 5;           // LED number, 0..31
constexpr int kColorBits = 3;         // LED colour, 0..7
constexpr int kLedModeBits = 2;       // LED mode, 0..3
constexpr int kValveStepBits = 8;     // valve motor step, 0..255: bits 0-6 in d1, bit 7 in d2
constexpr int kAdSettingBits = 4;     // analog channel setting, 0..15
constexpr int kPowerBits = 5;         // each of the power set-up's d1 and d2 fields
constexpr int kRangeBits = 4;         // accelerometer range, 0..15
constexpr int kRateBits = 2;          // accelerometer rate, 0..3
constexpr int kBaudCodeBits = 4;      // the sub-CPU's baud-rate code, 0..15
constexpr int kCurvePointBits = 3;    // a curve point's bits 7-9, beside the point's index in d2

// The switch matrix: 16 rows (scan lines) of 8 columns; a switch index is row * 8 + column.
constexpr int kSwitchRows = 1 << kRowBits;
constexpr int kSwitchColumns = 1 << kColumnBits;
constexpr int kSwitchCount = kSwitchRows * kSwitchColumns;
// The row and column of a switch index 0..127, and back.
constexpr int switchRow(int index) { return index >> kColumnBits; }
constexpr int switchColumn(int index) { return field<kColumnBits>(index); }
constexpr int switchIndex(int row, int column) { return (row << kColumnBits) | column; }
static_assert(switchIndex(switchRow(93), switchColumn(93)) == 93, "row and column make the index");
static_assert(switchRow(kSwitchCount - 1) == fieldMax(kRowBits), "the last switch is on row 15");

// Ten-bit values travel as two five-bit halves, the high half in the earlier data byte.
constexpr int highHalf(int value) { return field<kHalfBits>(value >> kHalfBits); }
constexpr int lowHalf(int value) { return field<kHalfBits>(value); }
constexpr int tenBitValue(int high, int low) {
    return (field<kHalfBits>(high) << kHalfBits) | field<kHalfBits>(low);
}
static_assert(tenBitValue(highHalf(677), lowHalf(677)) == 677, "the halves make the value");

// Source bits of the scan-control command: d1 and d2 name the sources, d3 is 1 to start them
// and 0 to stop them.
namespace scan {
constexpr uint8_t D1_SWITCH = 0x01;
constexpr uint8_t D1_LED = 0x02;
constexpr uint8_t D1_ENCODER = 0x04;
constexpr uint8_t D1_AD = 0x08;
constexpr uint8_t D1_GPIO = 0x10;
constexpr uint8_t D1_SERIAL_TX = 0x20;
constexpr uint8_t D1_KEY_SCAN = 0x40;
// Two d2 sources have no command of their own; only StartScan and StopScan name them.
constexpr uint8_t D2_SOURCE_BIT0 = 0x01;
constexpr uint8_t D2_SOURCE_BIT1 = 0x02;
constexpr uint8_t D2_ACCELEROMETER = 0x04;
constexpr uint8_t D2_VALVE_MOTOR = 0x08;
// StartScan and StopScan cover every d1 source but the serial transmission. Their d2 differs:
// the start names the valve motor, the stop the accelerometer; both name bits 0 and 1.
constexpr uint8_t D1_ALL_SCANS = D1_SWITCH | D1_LED | D1_ENCODER | D1_AD | D1_GPIO | D1_KEY_SCAN;
constexpr uint8_t D2_START_ALL = D2_SOURCE_BIT0 | D2_SOURCE_BIT1 | D2_VALVE_MOTOR;
constexpr uint8_t D2_STOP_ALL = D2_SOURCE_BIT0 | D2_SOURCE_BIT1 | D2_ACCELEROMETER;
// Every d2 source, for a start and a stop of everything that undo each other.
constexpr uint8_t D2_ALL_SOURCES =
    D2_SOURCE_BIT0 | D2_SOURCE_BIT1 | D2_ACCELEROMETER | D2_VALVE_MOTOR;
static_assert((D1_ALL_SCANS & D1_SERIAL_TX) == 0, "all leaves the transmission on");
constexpr uint8_t START = 0x01;
constexpr uint8_t STOP = 0x00;

// The scan sources by the names the toolbox and the daemon give them, each with its bits.
// "all" is every source but the serial transmission, with every d2 source both ways, so that
// a stop of "all" undoes its start, where the driver's StartScan and StopScan each leave one
// d2 source out.
struct NamedSource {
    const char* name;
    uint8_t d1;
    uint8_t d2;
};
constexpr NamedSource kNamedSources[] = {
    {"switch", D1_SWITCH, 0},     {"led", D1_LED, 0},
    {"encoder", D1_ENCODER, 0},   {"analog", D1_AD, 0},
    {"gpio", D1_GPIO, 0},         {"serial", D1_SERIAL_TX, 0},
    {"keys", D1_KEY_SCAN, 0},     {"accelerometer", 0, D2_ACCELEROMETER},
    {"valve", 0, D2_VALVE_MOTOR}, {"all", D1_ALL_SCANS, D2_ALL_SOURCES},
};

// The source of that name, or nullptr.
inline const NamedSource* findNamedSource(std::string_view name) {
    for (const NamedSource& source : kNamedSources) {
        if (name == source.name) return &source;
    }
    return nullptr;
}

// The sources that d1 and d2 name, by their names, comma-separated ("switch,encoder"); a bit
// without a name of its own (two of d2's) by its place ("d2-bit0"); "none" for no bit.
inline std::string sourceNames(uint8_t d1, uint8_t d2) {
    std::string names;
    const auto add = [&names](const std::string& name) {
        names += (names.empty() ? "" : ",") + name;
    };
    for (const NamedSource& source : kNamedSources) {
        // "all" stands for the others, never for a source of its own.
        if (source.d1 == D1_ALL_SCANS) continue;
        if ((d1 & source.d1) != source.d1 || (d2 & source.d2) != source.d2) continue;
        add(source.name);
        d1 = static_cast<uint8_t>(d1 & ~source.d1);
        d2 = static_cast<uint8_t>(d2 & ~source.d2);
    }
    for (int bit = 0; bit < kDataBits; ++bit) {
        if (d1 & (1 << bit)) add("d1-bit" + std::to_string(bit));
        if (d2 & (1 << bit)) add("d2-bit" + std::to_string(bit));
    }
    return names.empty() ? "none" : names;
}
}  // namespace scan

// Key kinds of the key events: the channel-message status formed from bits 4-6 of d1.
constexpr uint8_t KEY_OFF = 0x80;
constexpr uint8_t KEY_ON = 0x90;
constexpr uint8_t KEY_PRESSURE = 0xD0;
// The kind of a key event travels in bits 4-6 of its d1, without the status bit.
constexpr uint8_t kKeyKindBits = 0x70;
constexpr uint8_t keyKind(uint8_t d1) {
    return static_cast<uint8_t>((d1 & kKeyKindBits) | kStatusBit);
}

// The three bytes that the sub-CPU's power-off request (0xB3) must carry, and that the host's
// power-off command (0xC3) carries, so that no stray packet can switch the board off: ASCII
// "POF".
constexpr uint8_t kPowerOffGuard[3] = {0x50, 0x4F, 0x46};
static_assert((kPowerOffGuard[0] | kPowerOffGuard[1] | kPowerOffGuard[2]) <= kDataMask,
              "the guard travels in data bytes");

}  // namespace subcpu
