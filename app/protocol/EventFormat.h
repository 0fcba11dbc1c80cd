#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "app/protocol/LineFields.h"

#include "panel/PanelEvent.h"

#include "subcpu/SubcpuPacket.h"

// The panel's events in the protocol's words, written and read in this one place: the
// daemon's event line, the toolbox's monitor lines (text and JSON), and the daemon's line read
// back into an event by a client. Each event's name and its fields, in their order, are
// decided once (eventFields), so the forms cannot drift apart.
namespace protocol {

enum class MonitorForm { Text, Json };

// The event's name on the wire ("switch", "line-down", ...).
const char* eventName(const panel::Message& message);

// The daemon's line: {"class":"event","time":T,"event":...,fields...[,"raw":"80 00 03 01"]},
// the time in Unix seconds with six decimals, the newline included. The bytes only with
// withRaw and a packet.
std::string eventLine(const panel::Event& event, bool withRaw);

// The toolbox's monitor line: "12:00:01.250000 [80 00 03 01 ]encoder encoder=3 delta=-1", or
// {"time":T,"event":...,fields...[,"raw":...]}, the newline included. A name (what the panel's
// description calls the switch, encoder, channel or keyboard) follows the fields when given.
std::string monitorLine(const panel::Event& event, MonitorForm form, bool withRaw,
                        const std::string& name = std::string());

// A line in the monitor's forms for what is shown beside the panel's events (the host's
// packets, the bytes the framing dropped): the same time, fields, name and bytes (raw, as
// "80 00 03 01", or "" for none) as an event's line.
std::string monitorLine(const timespec& at, const LineFields& fields, MonitorForm form,
                        const std::string& raw, const std::string& name = std::string());

// A daemon's event line read back: false for an object that is no event this side knows, or
// whose fields do not fit it. The packet is set when the line carried well-formed bytes.
bool eventFromJson(const nlohmann::ordered_json& object, panel::Event& event);

// "80 00 03 01": a packet's four bytes in hexadecimal, as the protocol writes them, and read
// back (in either letter case, single blanks between); false for any other text, which leaves
// packet as it was.
std::string packetText(const unsigned char (&packet)[subcpu::kPacketSize]);
bool packetFromText(const std::string& text, unsigned char (&packet)[subcpu::kPacketSize]);

}  // namespace protocol
