#include "app/paneld/PanelEvent.h"

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

int PanelEvent::number(const char* name, int fallback) const {
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(fields[i].name, name) == 0) return fields[i].number;
    }
    return fallback;
}

bool PanelEvent::is(const char* name) const {
    return event != nullptr && std::strcmp(event, name) == 0;
}

bool PanelEvent::isPowerOffRequest() const {
    if (!is("poweroff")) return false;
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(fields[i].name, "guard") == 0)
            return fields[i].text != nullptr && std::strcmp(fields[i].text, "right") == 0;
    }
    return false;
}

std::string packetText(const unsigned char (&packet)[subcpu::kPacketSize]) {
    // Three characters per byte: two digits and a space, with the terminator in place of the last
    // space, 12 in all.
    char text[3 * subcpu::kPacketSize] = {};
    std::snprintf(text, sizeof(text), "%02X %02X %02X %02X", packet[0], packet[1], packet[2],
                  packet[3]);
    return text;
}

namespace {

// The time is spliced in as text: a double would not keep exactly six decimals.
std::string withTime(const timespec& at, const nlohmann::ordered_json& body) {
    char head[96];
    std::snprintf(head, sizeof(head), "{\"class\":\"event\",\"time\":%lld.%06ld,",
                  static_cast<long long>(at.tv_sec), at.tv_nsec / 1000);
    const std::string fields = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return head + fields.substr(1) + "\n";
}

}  // namespace

std::string lineEventLine(const timespec& at, const char* event, const std::string& reason) {
    nlohmann::ordered_json body;
    body["event"] = event;
    if (!reason.empty()) body["reason"] = reason;
    return withTime(at, body);
}

std::string eventLine(const PanelEvent& event, bool withRaw) {
    nlohmann::ordered_json body;
    body["event"] = event.event != nullptr ? event.event : "ignored";
    for (int i = 0; i < event.count; ++i) {
        const PanelEvent::Field& field = event.fields[i];
        if (std::strcmp(field.name, "code") == 0) {
            // The code of an ignored packet, as the monitor writes it: "0xD5".
            char hex[8];
            std::snprintf(hex, sizeof(hex), "0x%02X", field.number & 0xFF);
            body[field.name] = hex;
        } else if (field.text != nullptr) {
            body[field.name] = field.text;
        } else {
            body[field.name] = field.number;
        }
    }
    if (withRaw) body["raw"] = packetText(event.packet);
    return withTime(event.at, body);
}
