#include "sim/FirmwareState.h"

namespace sim {

namespace {

using namespace subcpu::scan;

// The scan whose events a code is, or 0 for a message that needs none.
uint8_t scanOf(uint8_t code) {
    switch (code) {
        case subcpu::IN_SWITCH_EVENT:
            return D1_SWITCH;
        case subcpu::IN_ENCODER_EVENT:
            return D1_ENCODER;
        case subcpu::IN_AD_EVENT:
            return D1_AD;
        case subcpu::IN_GPIO_EVENT:
            return D1_GPIO;
        case subcpu::IN_KEY_EVENT:
        case subcpu::IN_KEY2_EVENT:
            return D1_KEY_SCAN;
        default:
            return 0;
    }
}

std::string pairs(const std::map<int, std::pair<int, int>>& map) {
    std::string text;
    for (const auto& [key, value] : map) {
        text += (text.empty() ? "" : ",") + std::to_string(key) + ":" +
                std::to_string(value.first) + ":" + std::to_string(value.second);
    }
    return text.empty() ? "none" : text;
}

std::string pairs(const std::map<int, int>& map) {
    std::string text;
    for (const auto& [key, value] : map)
        text += (text.empty() ? "" : ",") + std::to_string(key) + ":" + std::to_string(value);
    return text.empty() ? "none" : text;
}

}  // namespace

FirmwareState FirmwareState::broughtUp() {
    FirmwareState state;
    state.scansD1 = kDataMask;
    state.scansD2 = D2_ALL_SOURCES;
    return state;
}

FirmwareState FirmwareState::powerOn() { return FirmwareState(); }

void FirmwareState::apply(const Packet& p) {
    switch (p[0]) {
        case subcpu::OUT_SCAN_CONTROL:
            if (p[3] == START) {
                scansD1 |= p[1];
                scansD2 |= p[2];
            } else if (p[3] == STOP) {
                // Only a reset silences this sub-CPU: hosts stop "serial" among other
                // sources and still expect their answers.
                scansD1 = static_cast<uint8_t>(scansD1 & ~(p[1] & ~D1_SERIAL_TX));
                scansD2 = static_cast<uint8_t>(scansD2 & ~p[2]);
            }
            break;
        case subcpu::OUT_SETUP_SW:
            scanLines = subcpu::field<subcpu::kCountBits>(p[2]) + 1;
            break;
        case subcpu::OUT_LED_STATE: {
            const int led = subcpu::field<subcpu::kLedBits>(p[1]);
            const std::pair<int, int> look = {subcpu::field<subcpu::kColorBits>(p[2]),
                                              subcpu::field<subcpu::kLedModeBits>(p[3])};
            if (look == std::pair<int, int>{0, 0}) {
                leds.erase(led);
            } else {
                leds[led] = look;
            }
            break;
        }
        case subcpu::OUT_GPIO_OUT_STATE:
            gpioOutputs[subcpu::field<subcpu::kLineBits>(p[1])] = subcpu::field<1>(p[3]);
            break;
        case subcpu::OUT_MUTE_CTRL_STATE:
            mute = subcpu::field<1>(p[3]) != 0;
            break;
        default:
            break;
    }
}

bool FirmwareState::sends(const Packet& packet) const {
    const uint8_t scan = scanOf(packet[0]);
    return transmitting() && (scan == 0 || scanning(scan));
}

std::string FirmwareState::describe() const {
    return std::string("transmitting=") + (transmitting() ? "yes" : "no") + " scans=" +
           subcpu::scan::sourceNames(static_cast<uint8_t>(scansD1 & ~D1_SERIAL_TX), scansD2) +
           " scan-lines=" + std::to_string(scanLines) + " leds=" + pairs(leds) +
           " gpio-out=" + pairs(gpioOutputs) + " mute=" + (mute ? "on" : "off");
}

}  // namespace sim
