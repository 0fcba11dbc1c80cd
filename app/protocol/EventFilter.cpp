#include "app/protocol/EventFilter.h"

#include <type_traits>
#include <variant>

#include "app/protocol/EventFormat.h"
#include "app/protocol/ProtocolNames.h"

namespace protocol {

namespace {

const char* const kEventNames[] = {
    kEventSwitch,       kEventSwitchReply,    kEventEncoder,     kEventAnalog,
    kEventAnalogReply,  kEventAnalogRawReply, kEventGpio,        kEventGpioReply,
    kEventKeyOn,        kEventKeyOff,         kEventKeyPressure, kEventKey2On,
    kEventKey2Off,      kEventKey2Pressure,   kEventWide,        kEventPowerOff,
    kEventVersionReply, kEventIgnored,        kEventLineUp,      kEventLineDown,
};

// The event a reply reports on: "switch" for "switch-reply"; empty for the version reply.
std::string replyOf(const panel::Message& message) {
    if (std::holds_alternative<panel::SwitchState>(message)) return kEventSwitch;
    if (std::holds_alternative<panel::GpioLevel>(message)) return kEventGpio;
    if (std::holds_alternative<panel::AnalogValue>(message)) return kEventAnalog;
    return "";
}

}  // namespace

bool isEventName(const std::string& name) {
    for (const char* known : kEventNames) {
        if (name == known) return true;
    }
    return false;
}

std::string eventNames() {
    std::string names;
    for (const char* known : kEventNames) names += (names.empty() ? "" : ", ") + std::string(known);
    return names;
}

int eventIndex(const panel::Message& message) {
    return std::visit(
        [](const auto& m) -> int {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, panel::SwitchState> ||
                          std::is_same_v<T, panel::WideValue>) {
                return m.index;
            } else if constexpr (std::is_same_v<T, panel::EncoderStep>) {
                return m.encoder;
            } else if constexpr (std::is_same_v<T, panel::AnalogValue>) {
                return m.channel;
            } else if constexpr (std::is_same_v<T, panel::GpioLevel>) {
                return m.line;
            } else if constexpr (std::is_same_v<T, panel::KeyNote>) {
                return m.key;
            } else {
                return -1;
            }
        },
        message);
}

bool isReply(const panel::Message& message) {
    if (const auto* sw = std::get_if<panel::SwitchState>(&message)) return sw->reply;
    if (const auto* gpio = std::get_if<panel::GpioLevel>(&message)) return gpio->reply;
    if (const auto* analog = std::get_if<panel::AnalogValue>(&message))
        return analog->source != panel::AnalogSource::Event;
    return std::holds_alternative<panel::VersionReply>(message);
}

bool EventFilter::passes(const panel::Event& event) const {
    const panel::Message& message = event.message;
    if (std::holds_alternative<panel::LineUp>(message) ||
        std::holds_alternative<panel::LineDown>(message)) {
        return true;
    }
    const bool reply = isReply(message);
    const bool named = events.count(eventName(message)) != 0;
    // "--event switch --replies" wants the switches' replies too.
    const bool kindNamed = named || (reply && replies && events.count(replyOf(message)) != 0);
    if (!events.empty() && !kindNamed) return false;
    if (reply && !replies && !named) return false;
    if (indices.empty()) return true;
    const int index = eventIndex(message);
    return index >= 0 && indices.count(index) != 0;
}

}  // namespace protocol
