#include "app/protocol/JsonRequests.h"

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

#include "app/protocol/EventFormat.h"
#include "app/protocol/ProtocolNames.h"

namespace protocol {

namespace {

using nlohmann::json;

// Reads the arguments of one request and remembers which members it took, so that an unknown
// one (a typo) is refused rather than silently ignored.
class Args {
  public:
    explicit Args(const json& object) : members(object) {}

    const std::string& error() const { return problem; }
    bool ok() const { return problem.empty(); }

    // A member that must be there: null (and the error set) when it is not.
    const json* required(const char* name) {
        const json* value = optional(name);
        if (value == nullptr) fail(std::string("'") + name + "' is missing");
        return value;
    }
    const json* optional(const char* name) {
        taken.insert(name);
        auto found = members.find(name);
        return found == members.end() ? nullptr : &*found;
    }
    // An integer in min..max; a boolean or a fraction is no integer.
    bool integer(const json* value, const std::string& what, int min, int max, int& out) {
        if (value == nullptr || !ok()) return false;
        if (!value->is_number_integer() || value->get<long long>() < min ||
            value->get<long long>() > max) {
            return fail(what + " must be an integer " + std::to_string(min) + ".." +
                        std::to_string(max));
        }
        out = static_cast<int>(value->get<long long>());
        return true;
    }
    bool integer(const char* name, int min, int max, int& out) {
        return integer(required(name), std::string("'") + name + "'", min, max, out);
    }
    bool boolean(const json* value, const char* name, bool& out) {
        if (value == nullptr || !ok()) return false;
        if (!value->is_boolean()) return fail(std::string("'") + name + "' must be true or false");
        out = value->get<bool>();
        return true;
    }
    // An array of integers in min..max, without repeats, ascending.
    bool integers(const json* value, const char* name, int min, int max, std::vector<int>& out) {
        if (value == nullptr || !ok()) return false;
        if (!value->is_array()) return fail(std::string("'") + name + "' must be an array");
        std::set<int> numbers;
        for (const json& item : *value) {
            int number = 0;
            if (!integer(&item, std::string("each of '") + name + "'", min, max, number))
                return false;
            numbers.insert(number);
        }
        out.assign(numbers.begin(), numbers.end());
        return true;
    }
    // The request's own members and the ones read are all there is.
    bool finish() {
        if (!ok()) return false;
        for (auto it = members.begin(); it != members.end(); ++it) {
            if (it.key() == "request" || it.key() == "id" || taken.count(it.key()) != 0) continue;
            return fail("unknown argument '" + it.key() + "'");
        }
        return true;
    }
    bool fail(const std::string& why) {
        if (problem.empty()) problem = why;
        return false;
    }

  private:
    const json& members;
    std::set<std::string> taken;
    std::string problem;
};

constexpr int kSwitchIndexMax = 127;
constexpr int kDefaultSwitches = 64;
constexpr int kGpioLineMax = 15;
constexpr int kAdChannelMax = 63;

// A request without arguments.
template <typename Typed>
bool noArguments(Args&, Request& request) {
    request = Typed{};
    return true;
}

// A query's reply wait: a sub-CPU that answers late (a busy board) is waited for as long as
// the client would wait on the line itself.
bool readWait(Args& args, QueryRequest& query) {
    const json* wait = args.optional("wait_ms");
    return wait == nullptr ||
           args.integer(wait, "'wait_ms'", 1, QueryRequest::kMaxWaitMs, query.waitMs);
}

// The typed request made by read, given to request when read found it good.
template <typename Typed, typename Read>
bool readInto(Request& request, Read read) {
    Typed typed;
    if (!read(typed)) return false;
    request = std::move(typed);
    return true;
}

bool readSwitches(Args& args, Request& request) {
    return readInto<QueryRequest>(request, [&](QueryRequest& query) {
        query.kind = QueryKind::Switches;
        const json* indices = args.optional("indices");
        if (indices == nullptr) {
            for (int index = 0; index < kDefaultSwitches; ++index) query.indices.push_back(index);
            return readWait(args, query);
        }
        return args.integers(indices, "indices", 0, kSwitchIndexMax, query.indices) &&
               readWait(args, query);
    });
}

bool readGpioGet(Args& args, Request& request) {
    return readInto<QueryRequest>(request, [&](QueryRequest& query) {
        query.kind = QueryKind::Gpio;
        return args.integers(args.required("lines"), "lines", 0, kGpioLineMax, query.indices) &&
               readWait(args, query);
    });
}

bool readAnalog(Args& args, Request& request) {
    return readInto<QueryRequest>(request, [&](QueryRequest& query) {
        if (!args.integers(args.required("channels"), "channels", 0, kAdChannelMax, query.indices))
            return false;
        const json* rawMember = args.optional("raw");
        bool raw = false;
        if (rawMember != nullptr && !args.boolean(rawMember, "raw", raw)) return false;
        query.kind = raw ? QueryKind::AnalogRaw : QueryKind::Analog;
        return readWait(args, query);
    });
}

bool readEvents(Args& args, const json* events, EventFilter& filter) {
    if (events == nullptr) return true;
    if (!events->is_array()) return args.fail("'events' must be an array of event names");
    for (const json& name : *events) {
        if (!name.is_string() || !isEventName(name.get<std::string>()))
            return args.fail("unknown event " + name.dump() + " (events: " + eventNames() + ")");
        filter.events.insert(name.get<std::string>());
    }
    return true;
}

// Replies pass unless the client says otherwise: a client of before the filters sees what it
// always saw.
bool readMonitor(Args& args, Request& request) {
    return readInto<MonitorRequest>(request, [&](MonitorRequest& monitor) {
        monitor.filter.replies = true;
        const json* raw = args.optional("raw");
        const json* replies = args.optional("replies");
        const json* initial = args.optional("initial");
        const json* indices = args.optional("indices");
        const json* events = args.optional("events");
        if ((raw != nullptr && !args.boolean(raw, "raw", monitor.raw)) ||
            (replies != nullptr && !args.boolean(replies, "replies", monitor.filter.replies)) ||
            (initial != nullptr && !args.boolean(initial, "initial", monitor.initial))) {
            return false;
        }
        std::vector<int> numbers;
        if (indices != nullptr && !args.integers(indices, "indices", 0, kSwitchIndexMax, numbers))
            return false;
        monitor.filter.indices.insert(numbers.begin(), numbers.end());
        return readEvents(args, events, monitor.filter);
    });
}

bool readSwitchSetup(Args& args, Request& request) {
    return readInto<SwitchSetupRequest>(request, [&](SwitchSetupRequest& setup) {
        return args.integer("scan_lines", 1, 16, setup.scanLines);
    });
}

bool readOutput(Args& args, const json& output, GpioOutput& out) {
    if (!output.is_object() || output.size() != 2 || !output.contains("line") ||
        !output.contains("level")) {
        return args.fail("each of 'outputs' must be {\"line\":0..15,\"level\":0..1}");
    }
    return args.integer(&output["line"], "'line'", 0, kGpioLineMax, out.line) &&
           args.integer(&output["level"], "'level'", 0, 1, out.level);
}

bool readGpioSet(Args& args, Request& request) {
    return readInto<GpioSetRequest>(request, [&](GpioSetRequest& set) {
        const json* outputs = args.required("outputs");
        if (outputs == nullptr) return false;
        if (!outputs->is_array() || outputs->empty())
            return args.fail("'outputs' must be a non-empty array of {\"line\",\"level\"}");
        for (const json& output : *outputs) {
            GpioOutput out;
            if (!readOutput(args, output, out)) return false;
            set.outputs.push_back(out);
        }
        return true;
    });
}

bool readLed(Args& args, Request& request) {
    return readInto<LedRequest>(request, [&](LedRequest& led) {
        return args.integer("led", 0, 31, led.led) && args.integer("color", 0, 7, led.color) &&
               args.integer("mode", 0, 3, led.mode);
    });
}

bool readMute(Args& args, Request& request) {
    return readInto<MuteRequest>(request, [&](MuteRequest& mute) {
        return args.boolean(args.required("on"), "on", mute.on);
    });
}

bool readValve(Args& args, Request& request) {
    return readInto<ValveRequest>(
        request, [&](ValveRequest& valve) { return args.integer("step", 0, 255, valve.step); });
}

bool readSources(Args& args, std::vector<std::string>& names) {
    const json* sources = args.required("sources");
    if (sources == nullptr) return false;
    if (!sources->is_array() || sources->empty())
        return args.fail("'sources' must be a non-empty array of source names");
    for (const json& source : *sources) {
        if (!source.is_string() ||
            subcpu::scan::findNamedSource(source.get<std::string>()) == nullptr) {
            return args.fail("unknown scan source " + source.dump());
        }
        names.push_back(source.get<std::string>());
    }
    return true;
}

bool readScan(Args& args, Request& request) {
    return readInto<ScanRequest>(request, [&](ScanRequest& scan) {
        const json* action = args.required("action");
        if (action == nullptr) return false;
        if (!action->is_string() || (*action != "start" && *action != "stop"))
            return args.fail("'action' must be \"start\" or \"stop\"");
        scan.start = *action == "start";
        return readSources(args, scan.sources);
    });
}

// "B2 03 05 00": four bytes in hexadecimal, a status byte and three data bytes.
bool readPacket(Args& args, const json* packet, unsigned char (&bytes)[subcpu::kPacketSize]) {
    if (packet == nullptr) return false;
    const char* form =
        "'packet' must be \"XX XX XX XX\": a status byte 80..FF, then three data "
        "bytes 00..7F";
    if (!packet->is_string() || !packetFromText(packet->get<std::string>(), bytes))
        return args.fail(form);
    // Bit 7 alone tells the receiver where a packet starts.
    for (int i = 0; i < subcpu::kPacketSize; ++i) {
        if (subcpu::isStatusByte(bytes[i]) != (i == 0)) return args.fail(form);
    }
    return true;
}

bool readSend(Args& args, Request& request) {
    return readInto<SendRequest>(request, [&](SendRequest& send) {
        return readPacket(args, args.required("packet"), send.packet);
    });
}

struct RequestSpec {
    const char* name;
    bool (*read)(Args&, Request&);
};

// Each request's name and reader; its access is its type's.
const std::vector<RequestSpec>& requestSpecs() {
    static const std::vector<RequestSpec> specs = {
        {kRequestInfo, noArguments<InfoRequest>},
        {kRequestSwitches, readSwitches},
        {kRequestGpioGet, readGpioGet},
        {kRequestAnalog, readAnalog},
        {kRequestMonitor, readMonitor},
        {kRequestUnmonitor, noArguments<UnmonitorRequest>},
        {kRequestStatus, noArguments<StatusRequest>},
        {kRequestWaitPowerOff, noArguments<WaitPowerOffRequest>},
        {kRequestSwitchSetup, readSwitchSetup},
        {kRequestGpioSet, readGpioSet},
        {kRequestLed, readLed},
        {kRequestMute, readMute},
        {kRequestValve, readValve},
        {kRequestScan, readScan},
        {kRequestSend, readSend},
        {kRequestHostPowerOff, noArguments<HostPowerOffRequest>},
        {kRequestClearPowerOff, noArguments<ClearPowerOffRequest>},
    };
    return specs;
}

ParsedRequest refused(const char* error, const std::string& message, const json& id = nullptr) {
    ParsedRequest parsed;
    parsed.id = id;
    parsed.error = error;
    parsed.message = message;
    return parsed;
}

}  // namespace

ParsedRequest parseRequest(const std::string& line) {
    // No exception leaves the parser: a bad line is a discarded value.
    const json object = json::parse(line, nullptr, false);
    if (object.is_discarded() || !object.is_object())
        return refused(kErrorBadJson, "the line is not a JSON object");
    json id = nullptr;
    if (auto found = object.find("id"); found != object.end()) {
        if (!found->is_number_integer() && !found->is_string() && !found->is_null())
            return refused(kErrorBadArgument, "'id' must be an integer or a string");
        id = *found;
    }
    auto name = object.find("request");
    if (name == object.end() || !name->is_string())
        return refused(kErrorUnknownRequest, "'request' is missing or not a string", id);
    const std::vector<RequestSpec>& specs = requestSpecs();
    auto known = std::find_if(specs.begin(), specs.end(),
                              [&](const RequestSpec& s) { return *name == s.name; });
    if (known == specs.end())
        return refused(kErrorUnknownRequest, "no request is named " + name->dump(), id);

    ParsedRequest parsed;
    parsed.id = id;
    Args args(object);
    if (!known->read(args, parsed.request) || !args.finish()) {
        return refused(kErrorBadArgument,
                       std::string(known->name) + ": " +
                           (args.error().empty() ? "bad arguments" : args.error()),
                       id);
    }
    return parsed;
}

}  // namespace protocol
