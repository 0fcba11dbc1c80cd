#pragma once

#include <ctime>
#include <string>

#include "subcpu/SubcpuPacket.h"

// One message from the sub-CPU as the daemon passes it on: the packet, when it came, and the
// event name and fields that the driver's decoding gave it (the names of
// vantorel-panelctl monitor --json). A hang-up of the line travels the same way, without a
// packet.
struct PanelEvent {
    // A decoded field: a number, or a word when text is set.
    struct Field {
        const char* name = nullptr;
        int number = 0;
        const char* text = nullptr;
    };
    static constexpr int kMaxFields = 4;

    bool hangup = false;
    timespec at{};
    unsigned char packet[subcpu::kPacketSize] = {};
    // Null until decoded; a packet the driver passed to no delegate operation is named from
    // its code (version reply, power-off request with a wrong guard, ignored).
    const char* event = nullptr;
    Field fields[kMaxFields] = {};
    int count = 0;

    // The number of the field of this name, or fallback.
    int number(const char* name, int fallback = -1) const;
    bool is(const char* name) const;
    // The sub-CPU's power-off request with the right guard.
    bool isPowerOffRequest() const;
};

// The event's line of the protocol, line end included: class, time (Unix seconds, six
// decimals), event, its fields, and the packet's bytes as raw when asked for.
std::string eventLine(const PanelEvent& event, bool withRaw);
// The line's own event ("line-down" with its reason, "line-up" with none), as eventLine
// writes events: class, time, event.
std::string lineEventLine(const timespec& at, const char* event, const std::string& reason);
// "80 00 03 01"
std::string packetText(const unsigned char (&packet)[subcpu::kPacketSize]);
