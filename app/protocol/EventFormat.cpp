#include "app/protocol/EventFormat.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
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
bool intOf(const nlohmann::ordered_json& object, const char* name, int& value) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_number_integer()) return false;
    const long long number = found->get<long long>();
    if (number < INT_MIN || number > INT_MAX) return false;
    value = static_cast<int>(number);
    return true;
}

bool wordOf(const nlohmann::ordered_json& object, const char* name, const char* first,
            const char* second, bool& isFirst) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return false;
    const std::string& word = found->get_ref<const std::string&>();
    isFirst = word == first;
    return isFirst || word == second;
}

bool packetOf(const std::string& text, unsigned char (&packet)[subcpu::kPacketSize]) {
    if (text.size() != 3 * subcpu::kPacketSize - 1) return false;
    for (int i = 0; i < subcpu::kPacketSize; ++i) {
        unsigned value = 0;
        for (int j = 0; j < 2; ++j) {
            const char c = text[3 * i + j];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return false;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        if (i + 1 < subcpu::kPacketSize && text[3 * i + 2] != ' ') return false;
        packet[i] = static_cast<unsigned char>(value);
    }
    return true;
}

bool messageFromJson(const nlohmann::ordered_json& o, const std::string& name,
                     panel::Message& message) {
    if (name == kEventSwitch || name == kEventSwitchReply) {
        panel::SwitchState s;
        s.reply = name == kEventSwitchReply;
        if (!intOf(o, "index", s.index) || !intOf(o, "row", s.row) ||
            !intOf(o, "column", s.column) || !wordOf(o, "state", "on", "off", s.on))
            return false;
        message = s;
    } else if (name == kEventEncoder) {
        panel::EncoderStep s;
        if (!intOf(o, "encoder", s.encoder) || !intOf(o, "delta", s.delta)) return false;
        message = s;
    } else if (name == kEventAnalog || name == kEventAnalogReply || name == kEventAnalogRawReply) {
        panel::AnalogValue a;
        a.source = name == kEventAnalog        ? panel::AnalogSource::Event
                   : name == kEventAnalogReply ? panel::AnalogSource::Reply
                                               : panel::AnalogSource::RawReply;
        if (!intOf(o, "channel", a.channel) || !intOf(o, "value", a.value)) return false;
        message = a;
    } else if (name == kEventGpio || name == kEventGpioReply) {
        panel::GpioLevel g;
        g.reply = name == kEventGpioReply;
        if (!intOf(o, "line", g.line) || !intOf(o, "level", g.level) ||
            (g.reply && !intOf(o, "hold", g.hold)))
            return false;
        message = g;
    } else if (name == kEventKeyOn || name == kEventKeyOff || name == kEventKey2On ||
               name == kEventKey2Off) {
        panel::KeyNote k;
        k.keyboard = name == kEventKeyOn || name == kEventKeyOff ? panel::Keyboard::First
                                                                 : panel::Keyboard::Second;
        k.on = name == kEventKeyOn || name == kEventKey2On;
        if (!intOf(o, "key", k.key) || !intOf(o, "velocity", k.velocity)) return false;
        message = k;
    } else if (name == kEventKeyPressure || name == kEventKey2Pressure) {
        panel::KeyPressure p;
        p.keyboard = name == kEventKeyPressure ? panel::Keyboard::First : panel::Keyboard::Second;
        if (!intOf(o, "pressure", p.pressure)) return false;
        message = p;
    } else if (name == kEventWide) {
        panel::WideValue w;
        if (!intOf(o, "index", w.index) || !intOf(o, "value", w.value)) return false;
        message = w;
    } else if (name == kEventPowerOff) {
        panel::PowerOffRequest p;
        if (!wordOf(o, "guard", "right", "wrong", p.rightGuard)) return false;
        message = p;
    } else if (name == kEventVersionReply) {
        panel::VersionReply v;
        if (!intOf(o, "major", v.major) || !intOf(o, "minor", v.minor) ||
            !intOf(o, "build", v.build))
            return false;
        message = v;
    } else if (name == kEventIgnored) {
        const auto code = o.find("code");
        if (code == o.end() || !code->is_string()) return false;
        const std::string& text = code->get_ref<const std::string&>();
        unsigned char packet[subcpu::kPacketSize] = {};
        if (text.size() != 4 || text.compare(0, 2, "0x") != 0 ||
            !packetOf(text.substr(2) + " 00 00 00", packet))
            return false;
        message = panel::IgnoredPacket{packet[0]};
    } else if (name == kEventLineUp) {
        message = panel::LineUp{};
    } else if (name == kEventLineDown) {
        panel::LineDown d;
        const auto reason = o.find("reason");
        if (reason != o.end() && reason->is_string()) d.reason = reason->get<std::string>();
        message = d;
    } else {
        return false;
    }
    return true;
}

}  // namespace

const char* eventName(const panel::Message& message) {
    LineFields fields;
    eventFields(message, fields);
    return fields.event;
}

std::string packetText(const unsigned char (&packet)[subcpu::kPacketSize]) {
    char text[3 * subcpu::kPacketSize] = {};
    std::snprintf(text, sizeof(text), "%02X %02X %02X %02X", packet[0], packet[1], packet[2],
                  packet[3]);
    return text;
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

bool eventFromJson(const nlohmann::ordered_json& object, panel::Event& event) {
    if (!object.is_object()) return false;
    const auto kind = object.find("class");
    const auto time = object.find("time");
    const auto name = object.find("event");
    if (kind == object.end() || !kind->is_string() || *kind != kClassEvent ||
        time == object.end() || !time->is_number() || name == object.end() || !name->is_string())
        return false;
    // Seconds since 1970 that a clock of this century gives; another is no time to convert.
    const double seconds = time->get<double>();
    if (!(seconds >= 0 && seconds < 1e11)) return false;
    panel::Event read;
    if (!messageFromJson(object, name->get_ref<const std::string&>(), read.message)) return false;
    // Microseconds, as the daemon wrote them: a double holds them at today's seconds.
    const long long micros = std::llround(seconds * 1e6);
    read.at = {static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
    const auto raw = object.find("raw");
    if (raw != object.end() && raw->is_string())
        read.hasPacket = packetOf(raw->get_ref<const std::string&>(), read.packet);
    const auto initial = object.find("initial");
    read.initial = initial != object.end() && initial->is_boolean() && initial->get<bool>();
    event = std::move(read);
    return true;
}

}  // namespace protocol
