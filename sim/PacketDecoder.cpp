#include "sim/PacketDecoder.h"

#include <cstdarg>
#include <cstdio>

namespace sim {

namespace {

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* pattern, ...) {
    char text[160];
    va_list args;
    va_start(args, pattern);
    const int length = std::vsnprintf(text, sizeof(text), pattern, args);
    va_end(args);
    return std::string(text, length > 0 ? static_cast<size_t>(length) : 0);
}

int tenBits(uint8_t high, uint8_t low) {
    return (high & kHalfMask) << kHalfBits | (low & kHalfMask);
}

const char* onOff(uint8_t byte) { return (byte & 1) ? "on" : "off"; }

bool rightGuard(const Packet& p) {
    return p[1] == kPowerOffGuard[0] && p[2] == kPowerOffGuard[1] && p[3] == kPowerOffGuard[2];
}

// The sources of a scan-control command, by their bits in d1 and d2.
std::string scanSources(const Packet& p) {
    static const struct {
        int byte;
        uint8_t bit;
        const char* name;
    } kSources[] = {
        {1, 0x01, "switch"},        {1, 0x02, "LED"},         {1, 0x04, "encoder"},
        {1, 0x08, "analog"},        {1, 0x10, "GPIO"},        {1, 0x20, "serial transmission"},
        {1, 0x40, "key"},           {2, 0x01, "d2 bit 0"},    {2, 0x02, "d2 bit 1"},
        {2, 0x04, "accelerometer"}, {2, 0x08, "valve motor"},
    };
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
    if ((code & 0x0F) >= sizeof(kRates) / sizeof(kRates[0]))
        return format("baud rate code %d (no such rate)", code & 0x0F);
    return format("baud rate code %d (%d bit/s)", code & 0x0F, kRates[code & 0x0F]);
}

std::string keyEvent(const char* name, const Packet& p) {
    const int kind = (p[1] & 0x70) | 0x80;
    const int velocity = (p[1] & 0x0F) << 7 | (p[3] & 0x7F);
    switch (kind) {
        case 0x90:
            return format("%s on key %d velocity %d", name, p[2], velocity);
        case 0x80:
            return format("%s off key %d velocity %d", name, p[2], velocity);
        case 0xD0:
            return format("%s pressure %d", name, p[2]);
        default:
            return format("%s of kind %02X (ignored by the host)", name, kind);
    }
}

}  // namespace

std::string describeFromHost(const Packet& p) {
    switch (p[0]) {
        case 0x82:
            return format("LED state led %d color %d mode %d", p[1] & 0x1F, p[2] & 0x07,
                          p[3] & 0x03);
        case 0x85:
            return format("GPIO output line %d level %d", p[1] & kLineMask, p[3] & 1);
        case kScanControl:
            return format("scan control %s %s",
                          p[3] == 1   ? "start"
                          : p[3] == 0 ? "stop"
                                      : "d3 ?",
                          scanSources(p).c_str());
        case 0xA1:
            return format("mute %s", onOff(p[3]));
        case 0xA2:
            return format("valve motor step %d", p[1] | (p[2] & 1) << 7);
        case kVersionRequest:
            return "version request";
        case kGpioRequest:
            return format("GPIO request line %d", p[1] & kLineMask);
        case kSwitchRequest:
            return format("switch request row %d column %d", p[1] & kRowMask, p[2] & kColumnMask);
        case kAdRequest:
            return format("analog request channel %d", p[1] & kChannelMask);
        case kAdRawRequest:
            return format("raw analog request channel %d", p[1] & kChannelMask);
        case 0xC3:
            return rightGuard(p) ? "power-off command" : "power-off command with a wrong guard";
        case 0xE0:
            return format("switch setup scan lines %d columns %d flag %d", (p[2] & 0x0F) + 1,
                          (p[3] & 0x0F) + 1, p[1] & 1);
        case 0xE1:
            return format("LED setup lines %d flag %d", (p[2] & 0x0F) + 1, p[1] & 1);
        case 0xE2:
            return format("LED setup on time %d off time %d", (p[1] + 1) * 10, (p[2] + 1) * 10);
        case 0xE4:
            return format("analog setup devices %d channels %d flag %d", (p[2] & 0x0F) + 1,
                          p[3] + 1, p[1] & 1);
        case 0xE5:
            return format("analog curve device %d point %d value %d", p[1] & 0x0F, p[2] >> 3,
                          (p[2] & 0x07) << 7 | p[3]);
        case 0xE6:
            if (p[3] == 1) return format("analog channel map clear channel %d", p[1] & 0x3F);
            return format("analog channel map channel %d to %d", p[1] & 0x3F, p[2] & 0x3F);
        case 0xE7:
            return format("analog channel setting channel %d target %d setting %d", p[1] & 0x3F,
                          p[2] & 0x3F, p[3] & 0x0F);
        case 0xE8:
            return baudRate(p[3]);
        case 0xE9:
            return format("GPIO setup lines %d", p[3] + 1);
        case 0xEA:
            return format("GPIO direction line %d output %d", p[1] & kLineMask, p[3] & 1);
        case 0xEB:
            return format("GPIO enable line %d enable %d", p[1] & kLineMask, p[3] & 1);
        case 0xEC:
            return format("power setup %d %d %d", p[1] & 0x1F, p[2] & 0x1F, p[3]);
        case 0xED:
            return format("joystick setup axes %d buttons %d", p[1] + 1, (p[2] & 0x0F) + 1);
        case 0xEE:
            return format("accelerometer setup range %d rate %d threshold %d", p[2] & 0x0F,
                          p[3] & 0x03, p[1]);
        case 0xEF:
            return format("valve motor setup speed %d steps %d direction %d hold %d", p[1], p[2],
                          p[3] >> 1 & 1, p[3] & 1);
        case 0xF0:
            return format("valve motor calibration low %d high %d", p[1] | (p[3] >> 1 & 1) << 7,
                          p[2] | (p[3] & 1) << 7);
        case 0xF1:
            return format("DAC value %d", tenBits(p[2], p[3]));
        default:
            return "unknown to the sub-CPU";
    }
}

std::string describeToHost(const Packet& p) {
    switch (p[0]) {
        case kSwitchEvent:
            return format("switch event row %d column %d %s", p[1] & kRowMask, p[2] & kColumnMask,
                          onOff(p[3]));
        case kEncoderEvent:
            return format("encoder event encoder %d delta %d", p[1] & 0x0F,
                          static_cast<int8_t>((p[3] & 0x0F) << 4 | (p[2] & 0x0F)));
        case kAdEvent:
            return format("analog event channel %d value %d", p[1] & kChannelMask,
                          tenBits(p[2], p[3]));
        case kGpioEvent:
            return format("GPIO event line %d level %d", p[1] & kLineMask, p[3] & 1);
        case kKeyEvent:
            return keyEvent("key", p);
        case kKey2Event:
            return keyEvent("second key", p);
        case kWideValueEvent:
            return format("wide value event index %d value %d", p[1], p[2] << 9 | p[3] << 2);
        case kPowerOffRequest:
            return rightGuard(p) ? "power-off request"
                                 : "power-off request with a wrong guard (ignored)";
        case kVersionReply:
            return format("version reply %d.%d.%d", p[1], p[2], p[3]);
        case kGpioReply:
            return format("GPIO reply line %d hold %d level %d", p[1] & kLineMask, p[2] & 1,
                          p[3] & 1);
        case kSwitchReply:
            return format("switch reply row %d column %d %s", p[1] & kRowMask, p[2] & kColumnMask,
                          onOff(p[3]));
        case kAdReply:
            return format("analog reply channel %d value %d", p[1] & kChannelMask,
                          tenBits(p[2], p[3]));
        case kAdRawReply:
            return format("raw analog reply channel %d value %d", p[1] & kChannelMask,
                          tenBits(p[2], p[3]));
        default:
            return "ignored by the host";
    }
}

}  // namespace sim
