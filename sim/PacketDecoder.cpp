/*
 * Turns a four-byte packet into one line of readable text, with one function for each direction of
 * the line. Each picks the message by the code in p[0], cuts the fields out of the data bytes p[1]
 * to p[3] (d1 to d3) with the small helpers above, and prints them through format(). Bits outside
 * a masked field leave no trace in the text. Nothing is kept between calls, and a code without a
 * case gets a fixed text, so the result is never empty.
 */
#include "sim/PacketDecoder.h"

#include <cstdarg>
#include <cstdio>

#include "subcpu/SubcpuPacket.h"

namespace sim {

namespace {

using subcpu::field;
using namespace subcpu::scan;

// Declared apart from its definition because GCC takes a trailing attribute only on a declaration.
// The numbers are the positions of the pattern and of the first value, which lets the compiler
// check the values against the pattern.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* pattern, ...) {
    char text[160];
    va_list args;
    va_start(args, pattern);
    const int length = std::vsnprintf(text, sizeof(text), pattern, args);
    va_end(args);
    return std::string(text, length > 0 ? static_cast<size_t>(length) : 0);
}

int tenBits(uint8_t high, uint8_t low) { return subcpu::tenBitValue(high, low); }

const char* onOff(uint8_t byte) { return field<1>(byte) ? "on" : "off"; }

// The fields that most messages carry.
int rowOf(uint8_t byte) { return field<subcpu::kRowBits>(byte); }
int columnOf(uint8_t byte) { return field<subcpu::kColumnBits>(byte); }
int channelOf(uint8_t byte) { return field<subcpu::kChannelBits>(byte); }
int lineOf(uint8_t byte) { return field<subcpu::kLineBits>(byte); }
// A count of the set-ups travels as one less.
int countOf(uint8_t byte) { return field<subcpu::kCountBits>(byte) + 1; }
// An eight-bit value with its bit 7 in another byte.
int withBit7(uint8_t low, int bit7) { return low | field<1>(bit7) << subcpu::kDataBits; }

// All three data bytes have to match the guard. Both directions use this check: for the power-off
// command from the host and for the power-off request to it.
bool rightGuard(const Packet& p) {
    return p[1] == kPowerOffGuard[0] && p[2] == kPowerOffGuard[1] && p[3] == kPowerOffGuard[2];
}

// The sources of a scan-control command, by their bits in d1 and d2.
std::string scanSources(const Packet& p) {
    // The first column is an index into the packet, so 1 stands for d1 and 2 for d2. Names appear
    // in the log in the order of this table, whatever the order of the bits.
    static const struct {
        int byte;
        uint8_t bit;
        const char* name;
    } kSources[] = {
        {1, D1_SWITCH, "switch"},
        {1, D1_LED, "LED"},
        {1, D1_ENCODER, "encoder"},
        {1, D1_AD, "analog"},
        {1, D1_GPIO, "GPIO"},
        {1, D1_SERIAL_TX, "serial transmission"},
        {1, D1_KEY_SCAN, "key"},
        {2, D2_SOURCE_BIT0, "d2 bit 0"},
        {2, D2_SOURCE_BIT1, "d2 bit 1"},
        {2, D2_ACCELEROMETER, "accelerometer"},
        {2, D2_VALVE_MOTOR, "valve motor"},
    };
    // Every name but the first gets a comma before it: with D1_SWITCH and D1_LED set the result is
    // "switch, LED". A bit that is not in the table adds nothing, so a packet with only such bits
    // reads "nothing".
    std::string names;
    for (const auto& source : kSources) {
        if (p[source.byte] & source.bit)
            names += (names.empty() ? "" : ", ") + std::string(source.name);
    }
    return names.empty() ? "nothing" : names;
}

std::string baudRate(uint8_t code) {
    static const int kRates[] = {1200,  2400,   4800,   9600,   19200,  38400,
                                 57600, 115200, 230400, 460800, 576000, 921600};
    // The code is an index into the table: 7 gives 115200. From 12 on there is no entry, and the
    // check below keeps the index from reading past the end.
    const int index = field<subcpu::kBaudCodeBits>(code);
    if (static_cast<size_t>(index) >= sizeof(kRates) / sizeof(kRates[0]))
        return format("baud rate code %d (no such rate)", index);
    return format("baud rate code %d (%d bit/s)", index, kRates[index]);
}

// Shared by both key messages, which differ only in the name passed in. d1 carries two things, the
// kind of event and the high bits of the velocity; d3 carries the low seven bits. High bits of 1
// and a d3 of 5 make 1 << 7 | 5 = 133.
std::string keyEvent(const char* name, const Packet& p) {
    const int kind = subcpu::keyKind(p[1]);
    const int velocity = field<subcpu::kVelocityHighBits>(p[1]) << subcpu::kDataBits |
                         field<subcpu::kDataBits>(p[3]);
    switch (kind) {
        case subcpu::KEY_ON:
            return format("%s on key %d velocity %d", name, p[2], velocity);
        case subcpu::KEY_OFF:
            return format("%s off key %d velocity %d", name, p[2], velocity);
        // A pressure event has no key number: d2 is the pressure itself, and the velocity worked
        // out above is not used.
        case subcpu::KEY_PRESSURE:
            return format("%s pressure %d", name, p[2]);
        default:
            return format("%s of kind %02X (ignored by the host)", name, kind);
    }
}

}  // namespace

std::string describeFromHost(const Packet& p) {
    switch (p[0]) {
        case subcpu::OUT_LED_STATE:
            return format("LED state led %d color %d mode %d", field<subcpu::kLedBits>(p[1]),
                          field<subcpu::kColorBits>(p[2]), field<subcpu::kLedModeBits>(p[3]));
        case subcpu::OUT_GPIO_OUT_STATE:
            return format("GPIO output line %d level %d", lineOf(p[1]), field<1>(p[3]));
        case subcpu::OUT_SCAN_CONTROL:
            // Any d3 other than the start and stop values prints as "d3 ?", and the sources are
            // still listed, so an odd command can be recognised in the log.
            return format("scan control %s %s",
                          p[3] == START  ? "start"
                          : p[3] == STOP ? "stop"
                                         : "d3 ?",
                          scanSources(p).c_str());
        case subcpu::OUT_MUTE_CTRL_STATE:
            return format("mute %s", onOff(p[3]));
        case subcpu::OUT_VALVE_MOTOR_STEP:
            // The step has eight bits but a data byte holds seven, so bit 7 travels as bit 0 of
            // d2: d1 = 5 and d2 = 1 give 5 | 128 = 133.
            return format("valve motor step %d", withBit7(p[1], p[2]));
        case subcpu::OUT_REQUEST_VERSION:
            return "version request";
        case subcpu::OUT_REQUEST_GPIO_STATUS:
            return format("GPIO request line %d", lineOf(p[1]));
        case subcpu::OUT_REQUEST_SWITCH_STATUS:
            return format("switch request row %d column %d", rowOf(p[1]), columnOf(p[2]));
        case subcpu::OUT_REQUEST_AD_VALUE:
            return format("analog request channel %d", channelOf(p[1]));
        case subcpu::OUT_REQUEST_AD_RAW_VALUE:
            return format("raw analog request channel %d", channelOf(p[1]));
        case subcpu::OUT_POWER_OFF:
            // A wrong guard does not hide the message: the log still names it and says what is
            // wrong.
            return rightGuard(p) ? "power-off command" : "power-off command with a wrong guard";
        case subcpu::OUT_SETUP_SW:
            return format("switch setup scan lines %d columns %d flag %d", countOf(p[2]),
                          countOf(p[3]), field<1>(p[1]));
        case subcpu::OUT_SETUP_LED:
            return format("LED setup lines %d flag %d", countOf(p[2]), field<1>(p[1]));
        case subcpu::OUT_SETUP_LED_TIMING:
            // Both times travel as tens less one, so a byte of 9 prints as (9 + 1) * 10 = 100.
            return format("LED setup on time %d off time %d", (p[1] + 1) * 10, (p[2] + 1) * 10);
        case subcpu::OUT_SETUP_AD:
            // The devices are a masked count field, while the channels take the whole of d3; both
            // travel as one less than the number meant.
            return format("analog setup devices %d channels %d flag %d", countOf(p[2]), p[3] + 1,
                          field<1>(p[1]));
        case subcpu::OUT_SETUP_AD_DEVICE_CURVE:
            // The device is an index, so unlike in countOf() nothing is added to it. d2 is shared:
            // its upper bits are the point, its low kCurvePointBits bits the top of the value,
            // above the seven bits of d3. Low bits of 1 and a d3 of 2 give the value 130.
            return format("analog curve device %d point %d value %d",
                          field<subcpu::kCountBits>(p[1]), p[2] >> subcpu::kCurvePointBits,
                          field<subcpu::kCurvePointBits>(p[2]) << subcpu::kDataBits | p[3]);
        case subcpu::OUT_SETUP_AD_CHANNEL_MAP:
            // With d3 at 1 the mapping of the channel is cleared, and d2 has no meaning, so it is
            // left out of the text.
            if (p[3] == 1) return format("analog channel map clear channel %d", channelOf(p[1]));
            return format("analog channel map channel %d to %d", channelOf(p[1]), channelOf(p[2]));
        case subcpu::OUT_SETUP_AD_CHANNEL_SETTING:
            return format("analog channel setting channel %d target %d setting %d", channelOf(p[1]),
                          channelOf(p[2]), field<subcpu::kAdSettingBits>(p[3]));
        case subcpu::OUT_SETUP_SERIAL_BAUD_RATE:
            return baudRate(p[3]);
        case subcpu::OUT_SETUP_GPIO:
            return format("GPIO setup lines %d", p[3] + 1);
        case subcpu::OUT_SETUP_GPIO_DIR:
            return format("GPIO direction line %d output %d", lineOf(p[1]), field<1>(p[3]));
        case subcpu::OUT_SETUP_GPIO_ENABLE:
            return format("GPIO enable line %d enable %d", lineOf(p[1]), field<1>(p[3]));
        case subcpu::OUT_SETUP_POWER:
            return format("power setup %d %d %d", field<subcpu::kPowerBits>(p[1]),
                          field<subcpu::kPowerBits>(p[2]), p[3]);
        case subcpu::OUT_SETUP_JOYSTICK:
            return format("joystick setup axes %d buttons %d", p[1] + 1, countOf(p[2]));
        case subcpu::OUT_SETUP_ACCELEROMETER:
            return format("accelerometer setup range %d rate %d threshold %d",
                          field<subcpu::kRangeBits>(p[2]), field<subcpu::kRateBits>(p[3]), p[1]);
        case subcpu::OUT_SETUP_VALVE_MOTOR:
            // Two flags share d3: bit 1 is the direction and bit 0 the hold, so a d3 of 2 prints
            // as direction 1 hold 0.
            return format("valve motor setup speed %d steps %d direction %d hold %d", p[1], p[2],
                          field<1>(p[3] >> 1), field<1>(p[3]));
        case subcpu::OUT_CALIBRATE_VALVE_MOTOR:
            // d3 holds bit 7 of both limits, bit 1 for the low one and bit 0 for the high one.
            // With d1 and d2 at 0, a d3 of 2 gives low 128 and high 0.
            return format("valve motor calibration low %d high %d", withBit7(p[1], p[3] >> 1),
                          withBit7(p[2], p[3]));
        case subcpu::OUT_SETUP_DAC:
            return format("DAC value %d", tenBits(p[2], p[3]));
        default:
            return "unknown to the sub-CPU";
    }
}

// Works like describeFromHost() but has its own set of codes, so a packet must go to the function
// for its direction.
std::string describeToHost(const Packet& p) {
    switch (p[0]) {
        case subcpu::IN_SWITCH_EVENT:
            return format("switch event row %d column %d %s", rowOf(p[1]), columnOf(p[2]),
                          onOff(p[3]));
        case subcpu::IN_ENCODER_EVENT:
            // The delta comes in two parts, the low one in d2 and the high one in d3. The cast to
            // int8_t gives it its sign: a combined 255 prints as -1.
            return format(
                "encoder event encoder %d delta %d", field<subcpu::kEncoderBits>(p[1]),
                static_cast<int8_t>(field<subcpu::kEncoderBits>(p[3]) << subcpu::kEncoderBits |
                                    field<subcpu::kEncoderBits>(p[2])));
        case subcpu::IN_AD_EVENT:
            return format("analog event channel %d value %d", channelOf(p[1]), tenBits(p[2], p[3]));
        case subcpu::IN_GPIO_EVENT:
            return format("GPIO event line %d level %d", lineOf(p[1]), field<1>(p[3]));
        case subcpu::IN_KEY_EVENT:
            return keyEvent("key", p);
        case subcpu::IN_KEY2_EVENT:
            return keyEvent("second key", p);
        case subcpu::IN_WIDE_VALUE_EVENT:
            // Fourteen bits, seven from each byte, are moved up by two to fill a sixteen-bit
            // range, so the value is always a multiple of four. d2 = 1 and d3 = 1 give 512 + 4 =
            // 516, and the largest value is 65532.
            return format("wide value event index %d value %d", p[1], p[2] << 9 | p[3] << 2);
        case subcpu::IN_REQUEST_POWER_OFF:
            return rightGuard(p) ? "power-off request"
                                 : "power-off request with a wrong guard (ignored)";
        case subcpu::IN_REPLY_VERSION:
            return format("version reply %d.%d.%d", p[1], p[2], p[3]);
        case subcpu::IN_REPLY_GPIO_STATUS:
            return format("GPIO reply line %d hold %d level %d", lineOf(p[1]), field<1>(p[2]),
                          field<1>(p[3]));
        case subcpu::IN_REPLY_SWITCH_STATUS:
            return format("switch reply row %d column %d %s", rowOf(p[1]), columnOf(p[2]),
                          onOff(p[3]));
        case subcpu::IN_REPLY_AD_VALUE:
            return format("analog reply channel %d value %d", channelOf(p[1]), tenBits(p[2], p[3]));
        case subcpu::IN_REPLY_AD_RAW_VALUE:
            return format("raw analog reply channel %d value %d", channelOf(p[1]),
                          tenBits(p[2], p[3]));
        default:
            return "ignored by the host";
    }
}

}  // namespace sim
