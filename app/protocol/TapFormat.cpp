#include "app/protocol/TapFormat.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "app/protocol/ProtocolNames.h"

namespace protocol {

namespace {

using subcpu::field;
using namespace subcpu::scan;

// Bit/s of the sub-CPU's rate codes, which are the line's rate indices.
constexpr int kRates[] = {1200,  2400,   4800,   9600,   19200,  38400,
                          57600, 115200, 230400, 460800, 576000, 921600};

// A count of the set-ups travels as one less.
int countOf(uint8_t byte) { return field<subcpu::kCountBits>(byte) + 1; }
int bit0(uint8_t byte) { return field<1>(byte); }
int lineOf(uint8_t byte) { return field<subcpu::kLineBits>(byte); }
int channelOf(uint8_t byte) { return field<subcpu::kChannelBits>(byte); }
// An eight-bit value with its bit 7 in another byte.
int withBit7(uint8_t low, int bit7) { return low | field<1>(bit7) << subcpu::kDataBits; }

bool rightGuard(const unsigned char (&p)[subcpu::kPacketSize]) {
    return std::memcmp(p + 1, subcpu::kPowerOffGuard, sizeof(subcpu::kPowerOffGuard)) == 0;
}

void scanControl(const unsigned char (&p)[subcpu::kPacketSize], LineFields& out) {
    std::snprintf(out.word, sizeof(out.word), "%s", sourceNames(p[1], p[2]).c_str());
    out.add("action", p[3] == START ? "start" : p[3] == STOP ? "stop" : "unknown");
    out.add("sources", out.word);
}

void command(LineFields& out, const char* name) {
    out.event = kEventHost;
    out.add("command", name);
}

}  // namespace

void hostPacketFields(const unsigned char (&p)[subcpu::kPacketSize], LineFields& out) {
    const uint8_t d1 = p[1], d2 = p[2], d3 = p[3];
    switch (p[0]) {
        case subcpu::OUT_LED_STATE:
            command(out, "send-led-state");
            out.add("led", field<subcpu::kLedBits>(d1));
            out.add("color", field<subcpu::kColorBits>(d2));
            out.add("mode", field<subcpu::kLedModeBits>(d3));
            return;
        case subcpu::OUT_GPIO_OUT_STATE:
            command(out, "send-gpio-out-state");
            out.add("line", lineOf(d1));
            out.add("level", bit0(d3));
            return;
        case subcpu::OUT_SCAN_CONTROL:
            command(out, "scan-control");
            scanControl(p, out);
            return;
        case subcpu::OUT_MUTE_CTRL_STATE:
            command(out, "send-mute-ctrl-state");
            out.add("mute", bit0(d3));
            return;
        case subcpu::OUT_VALVE_MOTOR_STEP:
            command(out, "send-valve-motor-step");
            out.add("step", withBit7(d1, d2));
            return;
        case subcpu::OUT_REQUEST_VERSION:
            command(out, "request-version");
            return;
        case subcpu::OUT_REQUEST_GPIO_STATUS:
            command(out, "request-gpio-status");
            out.add("line", lineOf(d1));
            return;
        case subcpu::OUT_REQUEST_SWITCH_STATUS: {
            const int row = field<subcpu::kRowBits>(d1), column = field<subcpu::kColumnBits>(d2);
            command(out, "request-switch-status");
            out.add("index", subcpu::switchIndex(row, column));
            out.add("row", row);
            out.add("column", column);
            return;
        }
        case subcpu::OUT_REQUEST_AD_VALUE:
            command(out, "request-ad-value");
            out.add("channel", channelOf(d1));
            return;
        case subcpu::OUT_REQUEST_AD_RAW_VALUE:
            command(out, "request-ad-raw-value");
            out.add("channel", channelOf(d1));
            return;
        case subcpu::OUT_POWER_OFF:
            command(out, "send-power-off");
            out.add("guard", rightGuard(p) ? "right" : "wrong");
            return;
        case subcpu::OUT_SETUP_SW:
            command(out, "setup-sw");
            out.add("lines", countOf(d2));
            out.add("columns", countOf(d3));
            out.add("flag", bit0(d1));
            return;
        case subcpu::OUT_SETUP_LED:
            command(out, "setup-led");
            out.add("lines", countOf(d2));
            out.add("flag", bit0(d1));
            return;
        case subcpu::OUT_SETUP_LED_TIMING:
            // The times travel in tens, one less.
            command(out, "setup-led-timing");
            out.add("on-time", (d1 + 1) * 10);
            out.add("off-time", (d2 + 1) * 10);
            return;
        case subcpu::OUT_SETUP_AD:
            command(out, "setup-ad");
            out.add("devices", countOf(d2));
            out.add("channels", d3 + 1);
            out.add("flag", bit0(d1));
            return;
        case subcpu::OUT_SETUP_AD_DEVICE_CURVE:
            command(out, "setup-ad-device-curve");
            out.add("device", field<subcpu::kCountBits>(d1));
            out.add("point", d2 >> subcpu::kCurvePointBits);
            out.add("value", field<subcpu::kCurvePointBits>(d2) << subcpu::kDataBits | d3);
            return;
        case subcpu::OUT_SETUP_AD_CHANNEL_MAP:
            command(out, d3 == 1 ? "setup-ad-clear-channel-map" : "setup-ad-channel-map");
            out.add("channel", channelOf(d1));
            if (d3 != 1) out.add("target", channelOf(d2));
            return;
        case subcpu::OUT_SETUP_AD_CHANNEL_SETTING:
            command(out, "setup-ad-channel-setting");
            out.add("channel", channelOf(d1));
            out.add("target", channelOf(d2));
            out.add("setting", field<subcpu::kAdSettingBits>(d3));
            return;
        case subcpu::OUT_SETUP_SERIAL_BAUD_RATE: {
            const int code = field<subcpu::kBaudCodeBits>(d3);
            command(out, "setup-serial-baud-rate");
            out.add("code", code);
            // 0: a code of no rate.
            out.add("rate",
                    code < static_cast<int>(sizeof(kRates) / sizeof(kRates[0])) ? kRates[code] : 0);
            return;
        }
        case subcpu::OUT_SETUP_GPIO:
            command(out, "setup-gpio");
            out.add("lines", d3 + 1);
            return;
        case subcpu::OUT_SETUP_GPIO_DIR:
            command(out, "setup-gpio-dir");
            out.add("line", lineOf(d1));
            out.add("output", bit0(d3));
            return;
        case subcpu::OUT_SETUP_GPIO_ENABLE:
            command(out, "setup-gpio-enable");
            out.add("line", lineOf(d1));
            out.add("enable", bit0(d3));
            return;
        case subcpu::OUT_SETUP_POWER:
            // What the firmware makes of these fields is its own: named by their bytes.
            command(out, "setup-power");
            out.add("d1", field<subcpu::kPowerBits>(d1));
            out.add("d2", field<subcpu::kPowerBits>(d2));
            out.add("d3", d3);
            return;
        case subcpu::OUT_SETUP_JOYSTICK:
            command(out, "setup-joystick");
            out.add("axes", d1 + 1);
            out.add("buttons", countOf(d2));
            return;
        case subcpu::OUT_SETUP_ACCELEROMETER:
            command(out, "setup-accelerometer");
            out.add("range", field<subcpu::kRangeBits>(d2));
            out.add("rate", field<subcpu::kRateBits>(d3));
            out.add("threshold", d1);
            return;
        case subcpu::OUT_SETUP_VALVE_MOTOR:
            command(out, "setup-valve-motor");
            out.add("speed", d1);
            out.add("steps", d2);
            out.add("direction", bit0(d3 >> 1));
            out.add("hold", bit0(d3));
            return;
        case subcpu::OUT_CALIBRATE_VALVE_MOTOR:
            command(out, "calibrate-valve-motor");
            out.add("low", withBit7(d1, d3 >> 1));
            out.add("high", withBit7(d2, d3));
            return;
        case subcpu::OUT_SETUP_DAC:
            command(out, "setup-dac");
            out.add("value", subcpu::tenBitValue(d2, d3));
            return;
        default:
            command(out, "unknown");
            std::snprintf(out.word, sizeof(out.word), "0x%02X", p[0]);
            out.add("code", out.word);
            return;
    }
}

void droppedFields(bool fromHost, bool cut, int bytes, LineFields& out) {
    out.event = kEventDropped;
    out.add("from", fromHost ? "host" : "subcpu");
    out.add("bytes", bytes);
    out.add("cause", cut ? "cut" : "stray");
}

void noteFields(const char* text, LineFields& out) {
    out.event = kEventNote;
    out.add("text", text);
}

}  // namespace protocol
