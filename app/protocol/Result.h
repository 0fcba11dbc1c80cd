#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/protocol/Request.h"

// What the protocol's requests give, as values: the daemon's core makes them, each front end
// tells them its own way (the socket as JSON lines, the toolbox as its text), and a client
// reads them back from the daemon's lines.
namespace protocol {

// A request refused or failed: the protocol's error code and its message.
struct ErrorResult {
    std::string code;
    std::string message;
};

// Done, with nothing to tell.
struct DoneResult {};

// The sub-CPU's version; -1 each while it has not answered.
struct SubcpuVersion {
    bool answered = false;
    int major = -1;
    int minor = -1;
    int build = -1;
};

struct InfoResult {
    std::string device;
    bool lineUp = false;
    SubcpuVersion subcpu;
    bool powerOffStored = false;
};

// A query that got at least one reply.
struct QueryResult {
    // One index as the sub-CPU answered it: a switch's state (1 for on), a GPIO line's level
    // and hold, an analog value.
    struct Value {
        int index = 0;
        int value = 0;
        int hold = 0;
    };
    QueryKind kind = QueryKind::Switches;
    // Ascending.
    std::vector<Value> answered;
    std::vector<int> unanswered;
};

struct StatusResult {
    struct Line {
        bool up = false;
        // Unix seconds of the last change of up; none where it is not known (a line that a
        // run of its own could not open).
        std::optional<double> since;
        // Why it is down; empty while it is up.
        std::string reason;
        unsigned long long droppedBytes = 0;
    };
    struct Scan {
        int switchLines = 0;
        // The scan sources started, in the order of the protocol's list.
        std::vector<std::string> started;
    };
    struct Clients {
        long long count = 0;
        long long monitors = 0;
        long long waiters = 0;
    };
    struct Daemon {
        std::string version;
        double uptimeS = 0;
    };
    std::string device;
    Line line;
    SubcpuVersion subcpu;
    // What only the daemon knows: none for a run that has the line itself.
    std::optional<Scan> scan;
    std::optional<Clients> clients;
    std::optional<bool> powerOffStored;
    std::optional<Daemon> daemon;
};

// The sub-CPU asked for power-off: the answer of wait-poweroff.
struct PowerOffResult {};

using Result =
    std::variant<ErrorResult, DoneResult, InfoResult, QueryResult, StatusResult, PowerOffResult>;

// What the daemon says first to a client that connects: the protocol's and its own version,
// and its state as info gives it.
struct Hello {
    int protocol = 0;
    std::string daemon;
    InfoResult info;
};

}  // namespace protocol
