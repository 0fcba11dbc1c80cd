#include "app/panelctl/cMessageMonitor.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "subcpu/SubcpuPacket.h"

namespace panelctl {

namespace {

std::string hexBytes(const unsigned char* bytes, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof(hex), "%s%02X", i > 0 ? " " : "", bytes[i]);
        text += hex;
    }
    return text;
}

}  // namespace

void cMessageMonitor::decoded(const char* event, std::initializer_list<Field> fields) {
    pending.event = event;
    pending.count = 0;
    for (const Field& field : fields) {
        if (pending.count < Message::kMaxFields) pending.fields[pending.count++] = field;
    }
}

void cMessageMonitor::decodedSwitch(const char* event, short row, short column, bool on) {
    decoded(event, {{"index", subcpu::switchIndex(row, column), {}},
                    {"row", row, {}},
                    {"column", column, {}},
                    {"state", 0, on ? "on" : "off"}});
}

void cMessageMonitor::ReceivedSwitchOn(short row, short column) {
    decodedSwitch("switch", row, column, true);
}
void cMessageMonitor::ReceivedSwitchOff(short row, short column) {
    decodedSwitch("switch", row, column, false);
}
void cMessageMonitor::ReceivedEncoder(int encoder, int delta) {
    decoded("encoder", {{"encoder", encoder, {}}, {"delta", delta, {}}});
}
void cMessageMonitor::ReceivedAdValue(int channel, int value) {
    decoded("analog", {{"channel", channel, {}}, {"value", value, {}}});
}
void cMessageMonitor::ReceivedGpioStatus(int line, int level) {
    decoded("gpio", {{"line", line, {}}, {"level", level, {}}});
}
void cMessageMonitor::ReceivedKeyOn(int key, int velocity) {
    decoded("key-on", {{"key", key, {}}, {"velocity", velocity, {}}});
}
void cMessageMonitor::ReceivedKeyOff(int key, int velocity) {
    decoded("key-off", {{"key", key, {}}, {"velocity", velocity, {}}});
}
void cMessageMonitor::ReceivedKeyPressure(int pressure) {
    decoded("key-pressure", {{"pressure", pressure, {}}});
}
void cMessageMonitor::ReceivedKey2On(int key, int velocity) {
    decoded("key2-on", {{"key", key, {}}, {"velocity", velocity, {}}});
}
void cMessageMonitor::ReceivedKey2Off(int key, int velocity) {
    decoded("key2-off", {{"key", key, {}}, {"velocity", velocity, {}}});
}
void cMessageMonitor::ReceivedKey2Pressure(int pressure) {
    decoded("key2-pressure", {{"pressure", pressure, {}}});
}
void cMessageMonitor::ReceivedWideValue(int index, int value) {
    decoded("wide", {{"index", index, {}}, {"value", value, {}}});
}
void cMessageMonitor::ReceivedRequestPowerOff() { decoded("poweroff", {{"guard", 0, "right"}}); }
void cMessageMonitor::ReceivedReplySwitchOn(short row, short column) {
    decodedSwitch("switch-reply", row, column, true);
}
void cMessageMonitor::ReceivedReplySwitchOff(short row, short column) {
    decodedSwitch("switch-reply", row, column, false);
}
void cMessageMonitor::ReceivedReplyAdValue(int channel, int value) {
    decoded("analog-reply", {{"channel", channel, {}}, {"value", value, {}}});
}
void cMessageMonitor::ReceivedReplyAdRawValue(int channel, int value) {
    decoded("analog-raw-reply", {{"channel", channel, {}}, {"value", value, {}}});
}
void cMessageMonitor::ReceivedReplyGpioStatus(int line, int level, int hold) {
    decoded("gpio-reply", {{"line", line, {}}, {"level", level, {}}, {"hold", hold, {}}});
}

cMessageMonitor::Message cMessageMonitor::undelegated(
    const unsigned char (&packet)[subcpu::kPacketSize]) {
    Message message;
    switch (packet[0]) {
        case subcpu::IN_REPLY_VERSION:
            // The driver stores the three data bytes as they are, and calls no delegate.
            message.event = "version-reply";
            message.fields[0] = {"major", packet[1], {}};
            message.fields[1] = {"minor", packet[2], {}};
            message.fields[2] = {"build", packet[3], {}};
            message.count = 3;
            break;
        case subcpu::IN_REQUEST_POWER_OFF:
            // With the right guard the driver would have called ReceivedRequestPowerOff.
            message.event = "poweroff";
            message.fields[0] = {"guard", 0, "wrong"};
            message.count = 1;
            break;
        default:
            // A code that is no message from the sub-CPU, or a key kind without an operation.
            message.event = "ignored";
            message.fields[0] = {"code", 0, "0x" + hexBytes(packet, 1)};
            message.count = 1;
            break;
    }
    return message;
}

void cMessageMonitor::ReceivedPacket(const unsigned char (&packet)[subcpu::kPacketSize]) {
    Message message = pending;
    pending = Message{};
    if (!showing.load()) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (message.event == nullptr) message = undelegated(packet);
    const std::string bytes = showRaw ? hexBytes(packet, subcpu::kPacketSize) : std::string();
    lines.push(lineFormat == FORMAT_JSON ? json(message, bytes, now) : text(message, bytes, now));
}

std::string cMessageMonitor::timeOfDay(const timespec& at) {
    tm local{};
    localtime_r(&at.tv_sec, &local);
    char stamp[32];
    std::snprintf(stamp, sizeof(stamp), "%02d:%02d:%02d.%06ld", local.tm_hour, local.tm_min,
                  local.tm_sec, at.tv_nsec / 1000);
    return stamp;
}

std::string cMessageMonitor::jsonLine(const timespec& at, const nlohmann::ordered_json& rest) {
    // The time goes first and with exactly six decimals, which a JSON library's shortest
    // round trip of a double does not give: written here, the rest by the library.
    char stamp[48];
    std::snprintf(stamp, sizeof(stamp), "{\"time\":%lld.%06ld", static_cast<long long>(at.tv_sec),
                  at.tv_nsec / 1000);
    const std::string members = rest.dump();
    return stamp + (members.size() > 2 ? "," + members.substr(1) : std::string("}")) + "\n";
}

std::string cMessageMonitor::text(const Message& message, const std::string& bytes,
                                  const timespec& at) const {
    std::string line = timeOfDay(at);
    if (!bytes.empty()) line += " " + bytes;
    line += std::string(" ") + message.event;
    for (int i = 0; i < message.count; ++i) {
        const Field& field = message.fields[i];
        line += std::string(" ") + field.name + "=" +
                (field.text.empty() ? std::to_string(field.number) : field.text);
    }
    return line + "\n";
}

std::string cMessageMonitor::json(const Message& message, const std::string& bytes,
                                  const timespec& at) const {
    // In the order the manual shows: the event, its fields, the bytes.
    nlohmann::ordered_json object;
    object["event"] = message.event;
    for (int i = 0; i < message.count; ++i) {
        const Field& field = message.fields[i];
        if (field.text.empty()) {
            object[field.name] = field.number;
        } else {
            object[field.name] = field.text;
        }
    }
    if (!bytes.empty()) object["raw"] = bytes;
    return jsonLine(at, object);
}

std::string cMessageMonitor::eventLine(const nlohmann::ordered_json& event, eFormat format) {
    const auto time = event.find("time");
    const auto eventName = event.find("event");
    if (event.find("class") == event.end() || *event.find("class") != "event" ||
        time == event.end() || !time->is_number() || eventName == event.end() || !eventName->is_string()) {
        return {};
    }
    // Seconds since 1970 that a clock of this century gives; another is no time to convert.
    const double seconds = time->get<double>();
    if (!(seconds >= 0 && seconds < 1e11)) return {};
    // Microseconds, as the daemon wrote them: a double holds them at today's seconds.
    const long long micros = std::llround(seconds * 1e6);
    const timespec at = {static_cast<time_t>(micros / 1000000),
                         static_cast<long>(micros % 1000000) * 1000};
    // The fields as the daemon sent them, in its order; the bytes last, as here.
    nlohmann::ordered_json rest;
    rest["event"] = *eventName;
    for (const auto& [name, value] : event.items()) {
        if (name != "class" && name != "time" && name != "event" && name != "raw")
            rest[name] = value;
    }
    const auto raw = event.find("raw");
    if (format == FORMAT_JSON) {
        if (raw != event.end()) rest["raw"] = *raw;
        return jsonLine(at, rest);
    }
    std::string line = timeOfDay(at);
    if (raw != event.end() && raw->is_string()) line += " " + raw->get<std::string>();
    for (const auto& [name, value] : rest.items()) {
        const std::string shown = value.is_string() ? value.get<std::string>() : value.dump();
        line += " " + (name == "event" ? shown : name + "=" + shown);
    }
    return line + "\n";
}

}  // namespace panelctl
