#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app/protocol/EventFilter.h"

#include "subcpu/SubcpuPacket.h"

// One request line of the protocol, read and checked: its name, its id and its arguments.
// Nothing here touches the line or a client.
namespace paneld {

enum class RequestKind {
    Info,
    Switches,
    GpioGet,
    Analog,
    Monitor,
    Unmonitor,
    Status,
    WaitPowerOff,
    SwitchSetup,
    GpioSet,
    Led,
    Mute,
    Valve,
    Scan,
    Send,
    HostPowerOff,
    ClearPowerOff,
};

// Read requests are for every client that can connect, change requests for root and the
// members of the admin group.
enum class Access { Read, Change };

struct Request {
    RequestKind kind = RequestKind::Info;
    Access access = Access::Read;
    // Repeated in the answer; null when the request had none.
    nlohmann::json id;
    // Switch indices, GPIO lines or analog channels, without repeats, ascending.
    std::vector<int> numbers;
    // gpio-set: line and level, in the order given.
    std::vector<std::pair<int, int>> outputs;
    // led: led, color, mode; switch-setup: scan lines; valve: step; mute: on (0 or 1).
    int a = 0;
    int b = 0;
    int c = 0;
    // analog and monitor: raw; scan: start (true) or stop.
    bool flag = false;
    // scan: the source names, in the order given.
    std::vector<std::string> sources;
    // send: the packet.
    unsigned char packet[subcpu::kPacketSize] = {};
    // monitor: what the watch wants, and whether it starts with the state.
    protocol::EventFilter filter;
    bool initial = false;
    // switches, gpio-get, analog: the reply wait.
    int waitMs = kDefaultWaitMs;

    // The tool's own wait on the line; a client may ask for up to kMaxWaitMs.
    static constexpr int kDefaultWaitMs = 50;
    static constexpr int kMaxWaitMs = 5000;
};

}  // namespace paneld
