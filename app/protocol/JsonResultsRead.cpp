// The daemon's greeting and answers read back into typed values: the client's half of
// JsonResults.h, a translation unit of its own so that a client links no writer of answers.

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <variant>

#include "app/protocol/JsonResults.h"
#include "app/protocol/ProtocolNames.h"

namespace protocol {

std::string textOf(const nlohmann::ordered_json& object, const char* member,
                   const std::string& fallback) {
    if (!object.is_object()) return fallback;
    const auto found = object.find(member);
    return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

bool flagOf(const nlohmann::ordered_json& object, const char* member, bool fallback) {
    if (!object.is_object()) return fallback;
    const auto found = object.find(member);
    return found != object.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

long long numberOf(const nlohmann::ordered_json& object, const char* member, long long fallback) {
    if (!object.is_object()) return fallback;
    const auto found = object.find(member);
    if (found == object.end()) return fallback;
    if (found->is_number_integer()) return found->get<long long>();
    if (found->is_number_unsigned()) {
        const auto value = found->get<unsigned long long>();
        return value > static_cast<unsigned long long>(LLONG_MAX) ? fallback
                                                                  : static_cast<long long>(value);
    }
    return fallback;
}

namespace {

using nlohmann::ordered_json;

int intOf(const ordered_json& object, const char* member, int fallback) {
    return static_cast<int>(
        std::clamp<long long>(numberOf(object, member, fallback), INT_MIN, INT_MAX));
}

const ordered_json& memberObject(const ordered_json& object, const char* member) {
    static const ordered_json kNone;
    if (!object.is_object()) return kNone;
    const auto found = object.find(member);
    return found != object.end() && found->is_object() ? *found : kNone;
}

SubcpuVersion versionOf(const ordered_json& members) {
    return {flagOf(members, "answered", false), intOf(members, "major", -1),
            intOf(members, "minor", -1), intOf(members, "build", -1)};
}

// The integers of an array member, such as "on": [3, 17].
std::set<long long> numbersOf(const ordered_json& object, const char* member) {
    std::set<long long> numbers;
    if (!object.is_object()) return numbers;
    const auto found = object.find(member);
    if (found == object.end() || !found->is_array()) return numbers;
    for (const ordered_json& number : *found) {
        if (number.is_number_integer()) numbers.insert(number.get<long long>());
    }
    return numbers;
}

InfoResult infoOf(const ordered_json& answer) {
    InfoResult info;
    info.device = textOf(answer, "device");
    info.lineUp = flagOf(answer, "line_up", true);
    const ordered_json& nested = memberObject(answer, "subcpu");
    info.subcpu = versionOf(nested.is_object() ? nested : answer);
    info.powerOffStored = flagOf(answer, "poweroff_stored", false);
    return info;
}

// The asked indices in ascending order, for the result's lists.
std::vector<int> ascending(const QueryRequest& asked) {
    std::vector<int> indices = asked.indices;
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    return indices;
}

// Every index asked is answered but those listed as unanswered: on when listed in "on".
QueryResult switchesOf(const ordered_json& answer, const QueryRequest& asked) {
    QueryResult query;
    query.kind = asked.kind;
    const std::set<long long> on = numbersOf(answer, "on");
    const std::set<long long> unanswered = numbersOf(answer, "unanswered");
    for (int index : ascending(asked)) {
        if (unanswered.count(index) != 0) {
            query.unanswered.push_back(index);
        } else {
            query.answered.push_back({index, on.count(index) != 0 ? 1 : 0, 0});
        }
    }
    return query;
}

// The items of member that answer an index asked, {KEY: k, VALUE: v, ...}; the indices asked
// with no item are unanswered.
QueryResult itemsOf(const ordered_json& answer, const QueryRequest& asked, const char* member,
                    const char* key, const char* value) {
    std::map<int, QueryResult::Value> replies;
    const std::vector<int> indices = ascending(asked);
    const auto found = answer.find(member);
    if (found != answer.end() && found->is_array()) {
        for (const ordered_json& item : *found) {
            const long long at = numberOf(item, key, -1);
            if (!std::binary_search(indices.begin(), indices.end(), at)) continue;
            replies[static_cast<int>(at)] = {static_cast<int>(at), intOf(item, value, 0),
                                             numberOf(item, "hold", 0) != 0 ? 1 : 0};
        }
    }
    QueryResult query;
    query.kind = asked.kind;
    for (int index : indices) {
        const auto reply = replies.find(index);
        if (reply == replies.end()) {
            query.unanswered.push_back(index);
        } else {
            query.answered.push_back(reply->second);
        }
    }
    return query;
}

QueryResult queryOf(const ordered_json& answer, const QueryRequest& asked) {
    switch (asked.kind) {
        case QueryKind::Gpio:
            return itemsOf(answer, asked, "gpio", "line", "level");
        case QueryKind::Analog:
        case QueryKind::AnalogRaw:
            return itemsOf(answer, asked, "analog", "channel", "value");
        case QueryKind::Switches:
            break;
    }
    return switchesOf(answer, asked);
}

StatusResult statusOf(const ordered_json& answer) {
    StatusResult status;
    status.device = textOf(answer, "device");
    const ordered_json& line = memberObject(answer, "line");
    status.line.up = flagOf(line, "up", false);
    const auto since = line.is_object() ? line.find("since") : line.end();
    if (line.is_object() && since != line.end() && since->is_number())
        status.line.since = since->get<double>();
    status.line.reason = textOf(line, "reason");
    status.line.droppedBytes =
        static_cast<unsigned long long>(std::max(0LL, numberOf(line, "dropped_bytes", 0)));
    status.subcpu = versionOf(memberObject(answer, "subcpu"));
    const ordered_json& scan = memberObject(answer, "scan");
    if (scan.is_object()) {
        StatusResult::Scan known;
        known.switchLines = intOf(scan, "switch_lines", 0);
        const auto started = scan.find("started");
        if (started != scan.end() && started->is_array()) {
            for (const ordered_json& source : *started) {
                if (source.is_string()) known.started.push_back(source.get<std::string>());
            }
        }
        status.scan = known;
    }
    const ordered_json& clients = memberObject(answer, "clients");
    if (clients.is_object())
        status.clients =
            StatusResult::Clients{numberOf(clients, "count", -1), numberOf(clients, "monitors", -1),
                                  numberOf(clients, "waiters", -1)};
    const auto stored = answer.find("poweroff_stored");
    if (stored != answer.end() && stored->is_boolean()) status.powerOffStored = stored->get<bool>();
    const ordered_json& daemon = memberObject(answer, "daemon");
    if (daemon.is_object()) {
        const auto uptime = daemon.find("uptime_s");
        status.daemon = StatusResult::Daemon{
            textOf(daemon, "version"),
            uptime != daemon.end() && uptime->is_number() ? uptime->get<double>() : 0};
    }
    return status;
}

// What an answer to each request gives.
struct AnswerOf {
    const ordered_json& answer;

    Result operator()(const InfoRequest&) const { return infoOf(answer); }
    Result operator()(const QueryRequest& query) const { return queryOf(answer, query); }
    Result operator()(const MonitorRequest&) const { return DoneResult{}; }
    Result operator()(const UnmonitorRequest&) const { return DoneResult{}; }
    Result operator()(const StatusRequest&) const { return statusOf(answer); }
    // Only the power-off ends a wait: any other answer is none.
    Result operator()(const WaitPowerOffRequest&) const {
        if (flagOf(answer, "poweroff", false)) return PowerOffResult{};
        return DoneResult{};
    }
    Result operator()(const SwitchSetupRequest&) const { return DoneResult{}; }
    Result operator()(const GpioSetRequest&) const { return DoneResult{}; }
    Result operator()(const LedRequest&) const { return DoneResult{}; }
    Result operator()(const MuteRequest&) const { return DoneResult{}; }
    Result operator()(const ValveRequest&) const { return DoneResult{}; }
    Result operator()(const ScanRequest&) const { return DoneResult{}; }
    Result operator()(const SendRequest&) const { return DoneResult{}; }
    Result operator()(const HostPowerOffRequest&) const { return DoneResult{}; }
    Result operator()(const ClearPowerOffRequest&) const { return DoneResult{}; }
};

}  // namespace

bool helloFromJson(const ordered_json& object, Hello& hello) {
    if (textOf(object, "class") != kClassHello) return false;
    Hello read;
    read.protocol = intOf(object, "protocol", 0);
    read.daemon = textOf(object, "daemon");
    read.info = infoOf(object);
    read.info.device = textOf(object, "device", kDefaultDevice);
    hello = std::move(read);
    return true;
}

Result resultFromJson(const ordered_json& object, const Request& asked) {
    if (textOf(object, "class") != kClassAnswer) {
        const std::string code = textOf(object, "error");
        return ErrorResult{code, textOf(object, "message", code)};
    }
    return std::visit(AnswerOf{object}, asked);
}

}  // namespace protocol
