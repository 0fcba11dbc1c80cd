#pragma once

#include <string>
#include <variant>
#include <vector>

#include "app/protocol/EventFilter.h"

#include "subcpu/SubcpuPacket.h"

// The requests of the panel's protocol as values, checked once by whoever read them (the JSON
// lines of the daemon's socket, the toolbox's command line): each with its own arguments, none
// with its transport's id. The daemon's core serves them, in the daemon and in a toolbox that
// has the line itself; nothing here touches the line or a client.
namespace protocol {

// Read requests are for every client that can connect, change requests for root and the
// members of the admin group. Each request's type says which it is.
enum class Access { Read, Change };

// What a query asks the sub-CPU for, one index at a time: a switch's state, a GPIO line's
// level, an analog channel's value, or its raw value.
enum class QueryKind { Switches, Gpio, Analog, AnalogRaw };
constexpr int kQueryKinds = 4;

struct InfoRequest {
    static constexpr Access kAccess = Access::Read;
};

// switches, gpio-get, analog: the sub-CPU asked for each index, its replies awaited.
struct QueryRequest {
    static constexpr Access kAccess = Access::Read;
    // The tool's own wait on the line; a client may ask for up to kMaxWaitMs.
    static constexpr int kDefaultWaitMs = 50;
    static constexpr int kMaxWaitMs = 5000;

    QueryKind kind = QueryKind::Switches;
    // Switch indices, GPIO lines or analog channels, without repeats, in the order they are
    // asked (the daemon's reader gives them ascending).
    std::vector<int> indices;
    int waitMs = kDefaultWaitMs;
};

struct MonitorRequest {
    static constexpr Access kAccess = Access::Read;
    protocol::EventFilter filter;
    // The events with their packet's bytes.
    bool raw = false;
    // The watch starts with the state the daemon holds.
    bool initial = false;
};

struct UnmonitorRequest {
    static constexpr Access kAccess = Access::Read;
};

struct StatusRequest {
    static constexpr Access kAccess = Access::Read;
};

struct WaitPowerOffRequest {
    static constexpr Access kAccess = Access::Read;
};

struct SwitchSetupRequest {
    static constexpr Access kAccess = Access::Change;
    int scanLines = 0;
};

struct GpioOutput {
    int line = 0;
    int level = 0;
};

struct GpioSetRequest {
    static constexpr Access kAccess = Access::Change;
    // In the order given.
    std::vector<GpioOutput> outputs;
};

struct LedRequest {
    static constexpr Access kAccess = Access::Change;
    int led = 0;
    int color = 0;
    int mode = 0;
};

struct MuteRequest {
    static constexpr Access kAccess = Access::Change;
    bool on = false;
};

struct ValveRequest {
    static constexpr Access kAccess = Access::Change;
    int step = 0;
};

struct ScanRequest {
    static constexpr Access kAccess = Access::Change;
    // Start (true) or stop.
    bool start = false;
    // Known source names, in the order given.
    std::vector<std::string> sources;
};

// A raw packet: a status byte, then three data bytes.
struct SendRequest {
    static constexpr Access kAccess = Access::Change;
    unsigned char packet[subcpu::kPacketSize] = {};
};

struct HostPowerOffRequest {
    static constexpr Access kAccess = Access::Change;
};

struct ClearPowerOffRequest {
    static constexpr Access kAccess = Access::Change;
};

using Request =
    std::variant<InfoRequest, QueryRequest, MonitorRequest, UnmonitorRequest, StatusRequest,
                 WaitPowerOffRequest, SwitchSetupRequest, GpioSetRequest, LedRequest, MuteRequest,
                 ValveRequest, ScanRequest, SendRequest, HostPowerOffRequest, ClearPowerOffRequest>;

inline Access accessOf(const Request& request) {
    return std::visit([](const auto& typed) { return typed.kAccess; }, request);
}

// Whether a client's later requests wait for this one's answer: all but the power-off wait's,
// whose answer may not come for days.
inline bool answeredInTurn(const Request& request) {
    return !std::holds_alternative<WaitPowerOffRequest>(request);
}

}  // namespace protocol
