#include "app/protocol/JsonResults.h"

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <variant>

#include "app/protocol/ProtocolNames.h"

namespace protocol {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json versionMembers(const SubcpuVersion& subcpu) {
    return {{"answered", subcpu.answered},
            {"major", subcpu.major},
            {"minor", subcpu.minor},
            {"build", subcpu.build}};
}

ordered_json queryMembers(const QueryResult& query) {
    ordered_json members;
    switch (query.kind) {
        case QueryKind::Switches: {
            json on = json::array();
            for (const QueryResult::Value& value : query.answered) {
                if (value.value != 0) on.push_back(value.index);
            }
            members["on"] = on;
            break;
        }
        case QueryKind::Gpio: {
            ordered_json gpio = ordered_json::array();
            for (const QueryResult::Value& value : query.answered)
                gpio.push_back(
                    {{"line", value.index}, {"level", value.value}, {"hold", value.hold}});
            members["gpio"] = gpio;
            break;
        }
        case QueryKind::Analog:
        case QueryKind::AnalogRaw: {
            ordered_json analog = ordered_json::array();
            for (const QueryResult::Value& value : query.answered)
                analog.push_back({{"channel", value.index}, {"value", value.value}});
            members["analog"] = analog;
            break;
        }
    }
    members["unanswered"] = query.unanswered;
    return members;
}

// A member that only the daemon knows: null where it is not known.
template <typename Value, typename Write>
ordered_json orNull(const std::optional<Value>& value, Write write) {
    return value ? write(*value) : ordered_json();
}

ordered_json statusMembers(const StatusResult& status) {
    ordered_json line = {{"up", status.line.up}};
    if (status.line.since) line["since"] = *status.line.since;
    if (!status.line.up) line["reason"] = status.line.reason;
    line["dropped_bytes"] = status.line.droppedBytes;
    return {
        {"device", status.device},
        {"line", line},
        {"subcpu", versionMembers(status.subcpu)},
        {"scan",
         orNull(
             status.scan,
             [](const StatusResult::Scan& scan) {
                 return ordered_json{{"switch_lines", scan.switchLines}, {"started", scan.started}};
             })},
        {"clients", orNull(status.clients,
                           [](const StatusResult::Clients& clients) {
                               return ordered_json{{"count", clients.count},
                                                   {"monitors", clients.monitors},
                                                   {"waiters", clients.waiters}};
                           })},
        {"poweroff_stored",
         orNull(status.powerOffStored, [](bool stored) { return ordered_json(stored); })},
        {"daemon",
         orNull(status.daemon,
                [](const StatusResult::Daemon& daemon) {
                    return ordered_json{{"version", daemon.version}, {"uptime_s", daemon.uptimeS}};
                })},
    };
}

// The sub-CPU's members twice: flat, as the protocol's first version gave them, and nested as
// hello and status give them.
ordered_json infoMembers(const InfoResult& info) {
    return {{"device", info.device},
            {"line_up", info.lineUp},
            {"answered", info.subcpu.answered},
            {"major", info.subcpu.major},
            {"minor", info.subcpu.minor},
            {"build", info.subcpu.build},
            {"poweroff_stored", info.powerOffStored},
            {"subcpu", versionMembers(info.subcpu)}};
}

// Each result's own members.
struct Members {
    ordered_json operator()(const ErrorResult& error) const {
        return {{"error", error.code}, {"message", error.message}};
    }
    ordered_json operator()(const DoneResult&) const { return ordered_json::object(); }
    ordered_json operator()(const InfoResult& info) const { return infoMembers(info); }
    ordered_json operator()(const QueryResult& query) const { return queryMembers(query); }
    ordered_json operator()(const StatusResult& status) const { return statusMembers(status); }
    ordered_json operator()(const PowerOffResult&) const { return {{"poweroff", true}}; }
};

// One object as a line.
std::string jsonLine(const ordered_json& object) {
    // Replaced, not thrown: no byte a client sent can make the daemon fail to write.
    return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string helloLine(const InfoResult& info, const std::string& daemonVersion) {
    return jsonLine({{"class", kClassHello},
                     {"protocol", kVersion},
                     {"daemon", daemonVersion},
                     {"device", info.device},
                     {"line_up", info.lineUp},
                     {"subcpu", versionMembers(info.subcpu)},
                     {"poweroff_stored", info.powerOffStored}});
}

std::string resultLine(const json& id, const Result& result) {
    const bool error = std::holds_alternative<ErrorResult>(result);
    ordered_json line = {{"class", error ? kClassError : kClassAnswer}, {"id", id}};
    const ordered_json members = std::visit(Members{}, result);
    for (auto& [key, value] : members.items()) line[key] = value;
    return jsonLine(line);
}

std::string resultObjectLine(const Result& result) {
    return jsonLine(std::visit(Members{}, result));
}

}  // namespace protocol
