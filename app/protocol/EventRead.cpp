// The protocol's event lines read back into events: the client's half of EventFormat.h, a
// translation unit of its own so that a program that only asks (the tool) links no reader of
// events.

#include <climits>
#include <cmath>
#include <string>

#include "app/protocol/EventFormat.h"
#include "app/protocol/ProtocolNames.h"

namespace protocol {

namespace {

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
            !packetFromText(text.substr(2) + " 00 00 00", packet))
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
        read.hasPacket = packetFromText(raw->get_ref<const std::string&>(), read.packet);
    const auto initial = object.find("initial");
    read.initial = initial != object.end() && initial->is_boolean() && initial->get<bool>();
    event = std::move(read);
    return true;
}

}  // namespace protocol
