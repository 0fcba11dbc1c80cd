#include "app/protocol/EventFormat.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "app/protocol/LineFields.h"
#include "app/protocol/ProtocolNames.h"

namespace protocol {

namespace {

const char* keyName(const panel::KeyNote& note) {
    if (note.keyboard == panel::Keyboard::First) return note.on ? kEventKeyOn : kEventKeyOff;
    return note.on ? kEventKey2On : kEventKey2Off;
}

// The one place where an event gets its name and its fields, in the order every form shows.
void eventFields(const panel::Message& message, LineFields& out) {
    std::visit(
        [&out](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, panel::SwitchState>) {
                out.event = m.reply ? kEventSwitchReply : kEventSwitch;
                out.add("index", m.index);
                out.add("row", m.row);
                out.add("column", m.column);
                out.add("state", m.on ? "on" : "off");
            } else if constexpr (std::is_same_v<T, panel::EncoderStep>) {
                out.event = kEventEncoder;
                out.add("encoder", m.encoder);
                out.add("delta", m.delta);
            } else if constexpr (std::is_same_v<T, panel::AnalogValue>) {
                out.event = m.source == panel::AnalogSource::Event   ? kEventAnalog
                            : m.source == panel::AnalogSource::Reply ? kEventAnalogReply
                                                                     : kEventAnalogRawReply;
                out.add("channel", m.channel);
                out.add("value", m.value);
            } else if constexpr (std::is_same_v<T, panel::GpioLevel>) {
                out.event = m.reply ? kEventGpioReply : kEventGpio;
                out.add("line", m.line);
                out.add("level", m.level);
                if (m.reply) out.add("hold", m.hold);
            } else if constexpr (std::is_same_v<T, panel::KeyNote>) {
                out.event = keyName(m);
                out.add("key", m.key);
                out.add("velocity", m.velocity);
            } else if constexpr (std::is_same_v<T, panel::KeyPressure>) {
                out.event =
                    m.keyboard == panel::Keyboard::First ? kEventKeyPressure : kEventKey2Pressure;
                out.add("pressure", m.pressure);
            } else if constexpr (std::is_same_v<T, panel::WideValue>) {
                out.event = kEventWide;
                out.add("index", m.index);
                out.add("value", m.value);
            } else if constexpr (std::is_same_v<T, panel::PowerOffRequest>) {
                out.event = kEventPowerOff;
                out.add("guard", m.rightGuard ? "right" : "wrong");
            } else if constexpr (std::is_same_v<T, panel::VersionReply>) {
                out.event = kEventVersionReply;
                out.add("major", m.major);
                out.add("minor", m.minor);
                out.add("build", m.build);
            } else if constexpr (std::is_same_v<T, panel::IgnoredPacket>) {
                out.event = kEventIgnored;
                std::snprintf(out.word, sizeof(out.word), "0x%02X", m.code & 0xFF);
                out.add("code", out.word);
            } else if constexpr (std::is_same_v<T, panel::LineUp>) {
                out.event = kEventLineUp;
            } else {
                static_assert(std::is_same_v<T, panel::LineDown>);
                out.event = kEventLineDown;
                if (!m.reason.empty()) out.add("reason", m.reason.c_str());
            }
        },
        message);
}

// A word as a JSON string. The fixed words need no escaping; a reason may hold anything, and
// what is not UTF-8 is replaced rather than thrown on.
void appendJsonString(std::string& to, const char* text) {
    to += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// "time":T,"event":"...",fields[,"name":...][,"raw":"..."][,"initial":true]} — the members
// after the opening ones, written by hand: this runs once per event at the line rate, for
// every monitor form.
void appendJsonRest(std::string& to, const timespec& at, const LineFields& fields,
                    const std::string& raw, bool initial, const std::string& name) {
    // The time goes first and with exactly six decimals, which a JSON library's shortest
    // round trip of a double does not give.
    char number[48];
    std::snprintf(number, sizeof(number), "\"time\":%lld.%06ld,\"event\":\"",
                  static_cast<long long>(at.tv_sec), at.tv_nsec / 1000);
    to += number;
    to += fields.event;
    to += '"';
    for (int i = 0; i < fields.count; ++i) {
        const LineFields::Field& field = fields.field[i];
        to += ",\"";
        to += field.name;
        to += "\":";
        if (field.text != nullptr) {
            appendJsonString(to, field.text);
        } else {
            std::snprintf(number, sizeof(number), "%d", field.number);
            to += number;
        }
    }
    if (!name.empty()) {
        to += ",\"name\":";
        appendJsonString(to, name.c_str());
    }
    if (!raw.empty()) {
        to += ",\"raw\":\"";
        to += raw;
        to += '"';
    }
    if (initial) to += ",\"initial\":true";
    to += "}\n";
}

std::string timeOfDay(const timespec& at) {
    tm local{};
    localtime_r(&at.tv_sec, &local);
    char stamp[32];
    std::snprintf(stamp, sizeof(stamp), "%02d:%02d:%02d.%06ld", local.tm_hour, local.tm_min,
                  local.tm_sec, at.tv_nsec / 1000);
    return stamp;
}

// "12:00:01.250000 [80 00 03 01 ]encoder encoder=3 delta=-1[ name=...][ initial=true]"
std::string textLine(const timespec& at, const LineFields& fields, const std::string& raw,
                     bool initial, const std::string& name) {
    std::string line = timeOfDay(at);
    if (!raw.empty()) line += " " + raw;
    line += ' ';
    line += fields.event;
    for (int i = 0; i < fields.count; ++i) {
        const LineFields::Field& field = fields.field[i];
        line += ' ';
        line += field.name;
        line += '=';
        line += field.text != nullptr ? std::string(field.text) : std::to_string(field.number);
    }
    if (!name.empty()) line += " name=" + name;
    if (initial) line += " initial=true";
    return line + "\n";
}

// The bytes an event shows, or "".
std::string rawOf(const panel::Event& event, bool withRaw) {
    return withRaw && event.hasPacket ? packetText(event.packet) : std::string();
}

// A member that is an int; false when missing or of another kind.
}  // namespace

const char* eventName(const panel::Message& message) {
    LineFields fields;
    eventFields(message, fields);
    return fields.event;
}

std::string eventLine(const panel::Event& event, bool withRaw) {
    LineFields fields;
    eventFields(event.message, fields);
    std::string line = "{\"class\":\"";
    line.reserve(128);
    line += kClassEvent;
    line += "\",";
    appendJsonRest(line, event.at, fields, rawOf(event, withRaw), event.initial, std::string());
    return line;
}

std::string monitorLine(const panel::Event& event, MonitorForm form, bool withRaw,
                        const std::string& name) {
    LineFields fields;
    eventFields(event.message, fields);
    if (form == MonitorForm::Json) {
        std::string line = "{";
        line.reserve(128);
        appendJsonRest(line, event.at, fields, rawOf(event, withRaw), event.initial, name);
        return line;
    }
    return textLine(event.at, fields, rawOf(event, withRaw), event.initial, name);
}

std::string monitorLine(const timespec& at, const LineFields& fields, MonitorForm form,
                        const std::string& raw, const std::string& name) {
    if (form == MonitorForm::Text) return textLine(at, fields, raw, false, name);
    std::string line = "{";
    appendJsonRest(line, at, fields, raw, false, name);
    return line;
}

}  // namespace protocol
