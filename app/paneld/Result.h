#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "app/paneld/Request.h"

// What the daemon's requests give, as values: each front end tells them its own way (the
// socket as JSON lines). A request's result comes once, through the Reply given with it.
namespace paneld {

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
    QueryRequest::Kind kind = QueryRequest::Kind::Switches;
    // Ascending, as the indices the query asked for.
    std::vector<Value> answered;
    std::vector<int> unanswered;
};

struct StatusResult {
    struct Line {
        bool up = false;
        // Unix seconds of the last change of up.
        double since = 0;
        // Why it is down; empty while it is up.
        std::string reason;
        unsigned long long droppedBytes = 0;
    };
    std::string device;
    Line line;
    SubcpuVersion subcpu;
    int switchLines = 0;
    // The scan sources started, in the order of the protocol's list.
    std::vector<std::string> startedSources;
    size_t clients = 0;
    int monitors = 0;
    int waiters = 0;
    bool powerOffStored = false;
    std::string version;
    double uptimeS = 0;
};

// The sub-CPU asked for power-off: the answer of wait-poweroff.
struct PowerOffResult {};

using Result =
    std::variant<ErrorResult, DoneResult, InfoResult, QueryResult, StatusResult, PowerOffResult>;

// Told a request's result, on the loop: at once, or later for a request that waits (a query,
// a change whose packets wait for the line, wait-poweroff).
using Reply = std::function<void(const Result&)>;

}  // namespace paneld
