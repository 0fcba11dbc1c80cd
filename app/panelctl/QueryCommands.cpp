// The subcommands that ask the sub-CPU and print its answers: info, switch, gpio get, analog.

#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "app/panelctl/Report.h"
#include "app/panelctl/Subcommand.h"
#include "app/panelctl/ToolLink.h"
#include "app/panelctl/cArgs.h"
#include "app/panelctl/cDaemonSession.h"
#include "app/panelctl/cReplyCollector.h"
#include "app/protocol/ProtocolNames.h"

#include "panel/SubcpuLink.h"

#include "subcpu/SubcpuPacket.h"
#include "subcpu/cSubcpuDriver.h"

#include "serial/cSerialPort.h"

namespace panelctl {

namespace {

using Reply = cReplyCollector::Reply;

// The sub-CPU answers a request within 50 ms, but on a loaded host the kernel's hand-over of
// received bytes runs at ordinary priority, and real-time load can hold it up for most of
// its throttling period (950 ms of each second). A wait beyond that costs nothing when the
// answers come, since it ends with the last of them, and keeps a busy board from reading as
// a silent sub-CPU.
constexpr std::chrono::milliseconds kReplyWait{1500};
// As vantorel-panel: 8 scan lines of 8 switches unless -s says otherwise; at most 16.
constexpr long kDefaultScanLines = 8;
constexpr long kMaxScanLines = subcpu::kSwitchRows;

// Requests of one kind, one per key, and a line for each answer.
struct Query {
    const char* command;
    cReplyCollector::eReply kind;
    const char* itemName;   // for what did not answer: "switch", "line", "channel"
    const char* itemsName;  // and its plural
    std::vector<int> keys;
    std::function<void(cSubcpuDriver&)> prepare;  // may be empty
    std::function<void(cSubcpuDriver&, int key)> request;
    std::function<std::string(int key, const Reply&)> line;
    // Through the daemon: the request for the keys (the line's reply wait is added to it), and
    // the replies in its answer.
    std::function<nlohmann::ordered_json(const std::vector<int>& keys)> daemonRequest;
    std::function<void(const nlohmann::ordered_json& answer, const std::vector<int>& keys,
                       std::map<int, Reply>& replies)>
        daemonReplies;
    // --json: one object with the members of the daemon's answer. Switches list the ones on;
    // the others list an item per answered key under jsonMember.
    bool json = false;
    const char* jsonMember = nullptr;
    std::function<nlohmann::ordered_json(int key, const Reply&)> jsonItem;
};

// "switch 3", "switches 3, 17", "switches 0-63".
std::string describeKeys(const Query& query, const std::vector<int>& keys) {
    std::string list;
    for (size_t i = 0; i < keys.size();) {
        size_t last = i;
        while (last + 1 < keys.size() && keys[last + 1] == keys[last] + 1) ++last;
        if (!list.empty()) list += ", ";
        list += std::to_string(keys[i]);
        if (last >= i + 2) {
            list += "-" + std::to_string(keys[last]);
            i = last + 1;
        } else {
            ++i;
        }
    }
    return std::string(keys.size() == 1 ? query.itemName : query.itemsName) + " " + list;
}

// The error line for the keys that did not answer; the status.
int reportMissing(const Query& query, const std::vector<int>& missing) {
    if (missing.empty()) return finishOutput(kStatusOk);
    reportError(std::string(query.command) + ": no answer from the sub-CPU for " +
                describeKeys(query, missing));
    return finishOutput(kStatusNoAnswer);
}

// The daemon's answer as one object: the keys taken as a set, ascending, as the daemon
// answers them, so that the object is the same with the daemon and without.
int printJsonReplies(const Query& query, const std::function<bool(int, Reply&)>& replyFor) {
    std::vector<int> keys = query.keys;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<int> missing;
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (int key : keys) {
        Reply reply{};
        if (!replyFor(key, reply)) {
            missing.push_back(key);
        } else if (query.jsonMember == nullptr) {
            if (reply.value != 0) items.push_back(key);
        } else {
            items.push_back(query.jsonItem(key, reply));
        }
    }
    nlohmann::ordered_json object = {{query.jsonMember == nullptr ? "on" : query.jsonMember, items},
                                     {"unanswered", missing}};
    if (!writeOut(object.dump() + "\n")) return finishOutput(kStatusNoAnswer);
    return reportMissing(query, missing);
}

// The lines for the replies, in the order asked, and the error line for the missing ones.
int printReplies(const Query& query, const std::function<bool(int, Reply&)>& replyFor) {
    if (query.json) return printJsonReplies(query, replyFor);
    std::vector<int> missing;
    for (int key : query.keys) {
        Reply reply{};
        if (!replyFor(key, reply)) {
            missing.push_back(key);
        } else if (!writeOut(query.line(key, reply))) {
            return finishOutput(kStatusNoAnswer);
        }
    }
    return reportMissing(query, missing);
}

int runQueryOnTheLine(const Query& query) {
    // Declared before the link, so that the link's receive thread ends before it goes.
    cReplyCollector replies;
    cSubcpuLink link;
    if (bringUpLink(link, &replies) != cSubcpuLink::LINK_UP) return kStatusNoAnswer;
    cSubcpuDriver& driver = link.driver();
    if (query.prepare) query.prepare(driver);
    replies.clear();
    for (int key : query.keys) query.request(driver, key);
    replies.waitForAll(query.kind, query.keys, kReplyWait);
    return printReplies(
        query, [&](int key, Reply& reply) { return replies.reply(query.kind, key, reply); });
}

int runQueryThroughDaemon(const Query& query, cDaemonSession& session) {
    nlohmann::ordered_json answer;
    nlohmann::ordered_json request = query.daemonRequest(query.keys);
    // The daemon waits for the replies as long as a run on the line would: the same answers
    // with it and without.
    request["wait_ms"] = kReplyWait.count();
    // The daemon's no-answer (nothing answered) is the direct run's list of every key.
    if (!session.ask(request, answer, true)) return kStatusNoAnswer;
    std::map<int, Reply> replies;
    if (cPaneldClient::textOf(answer, "class") == protocol::kClassAnswer)
        query.daemonReplies(answer, query.keys, replies);
    return printReplies(query, [&](int key, Reply& reply) {
        const auto found = replies.find(key);
        if (found == replies.end()) return false;
        reply = found->second;
        return true;
    });
}

int runQuery(const Query& query) {
    cDaemonSession session(query.command);
    switch (session.open()) {
        case cDaemonSession::DAEMON_UP:
            return runQueryThroughDaemon(query, session);
        case cDaemonSession::DAEMON_FAILED:
            return kStatusNoAnswer;
        default:
            return runQueryOnTheLine(query);
    }
}

// The numbers of an array member of an answer, such as "on": [3, 17].
std::vector<int> numbersOf(const nlohmann::ordered_json& answer, const char* member) {
    std::vector<int> numbers;
    const auto found = answer.find(member);
    if (found == answer.end() || !found->is_array()) return numbers;
    for (const nlohmann::ordered_json& number : *found) {
        if (!number.is_number_integer()) continue;
        const long long value = number.get<long long>();
        if (value >= INT_MIN && value <= INT_MAX) numbers.push_back(static_cast<int>(value));
    }
    return numbers;
}

// {"KEY": k, "VALUE": v, ...} items of an array member of an answer.
void itemsOf(const nlohmann::ordered_json& answer, const char* member, const char* key,
             const char* value, std::map<int, Reply>& replies) {
    const auto found = answer.find(member);
    if (found == answer.end() || !found->is_array()) return;
    for (const nlohmann::ordered_json& item : *found) {
        if (!item.is_object()) continue;
        const long long at = cPaneldClient::numberOf(item, key, -1);
        // Only the keys asked for are printed; anything else can be dropped here.
        if (at < 0 || at > INT_MAX) continue;
        replies[static_cast<int>(at)] = {
            static_cast<int>(
                std::clamp<long long>(cPaneldClient::numberOf(item, value, 0), INT_MIN, INT_MAX)),
            cPaneldClient::numberOf(item, "hold", 0) != 0 ? 1 : 0};
    }
}

// The operands as numbers min..max; at least one. False after a usage error.
bool keysOf(const cArgs& args, const char* what, long min, long max, std::vector<int>& keys) {
    if (args.operands().empty()) {
        args.usageError(std::string("no ") + what + " given");
        return false;
    }
    for (const std::string& operand : args.operands()) {
        long key = 0;
        if (!args.number(operand, std::string("a ") + what, min, max, key)) return false;
        keys.push_back(static_cast<int>(key));
    }
    return true;
}

// The line's state and a stored power-off request are the daemon's to tell; printed only when
// they differ from a run on the line (the line up, nothing stored), so that the lines are the
// same with the daemon and without in the usual case.
struct DaemonState {
    bool lineUp = true;
    bool powerOffStored = false;
};

int printInfo(const std::string& device, bool answered, int major, int minor, int build,
              const DaemonState& daemon = {}, bool json = false) {
    const int status = answered ? kStatusOk : kStatusNoAnswer;
    if (json) {
        // The daemon's answer to info, member for member.
        const nlohmann::ordered_json object = {{"device", device},
                                               {"line_up", daemon.lineUp},
                                               {"answered", answered},
                                               {"major", answered ? major : -1},
                                               {"minor", answered ? minor : -1},
                                               {"build", answered ? build : -1},
                                               {"poweroff_stored", daemon.powerOffStored}};
        writeOut(object.dump() + "\n");
        return finishOutput(status);
    }
    std::string text = "device: " + device + "\n";
    if (!daemon.lineUp) text += "line: down\n";
    if (daemon.powerOffStored) text += "poweroff: stored\n";
    if (!answered) {
        writeOut(text + "answered: no\n");
        return finishOutput(status);
    }
    text += "answered: yes\nversion: " + std::to_string(major) + "." + std::to_string(minor) + "." +
            std::to_string(build) + "\n";
    writeOut(text);
    return finishOutput(status);
}

int runInfoThroughDaemon(cDaemonSession& session, bool json) {
    nlohmann::ordered_json answer;
    if (!session.ask({{"request", protocol::kRequestInfo}}, answer)) return kStatusNoAnswer;
    const bool answered = cPaneldClient::flagOf(answer, "answered", false);
    DaemonState daemon;
    daemon.lineUp = cPaneldClient::flagOf(answer, "line_up", true);
    daemon.powerOffStored = cPaneldClient::flagOf(answer, "poweroff_stored", false);
    // As a direct run says it, on standard error, when the sub-CPU did not answer; a line that
    // is down is the cause then, not the sub-CPU.
    if (!daemon.lineUp) {
        reportError("info: the daemon at " + session.socket() + " has not got the line");
    } else if (!answered) {
        reportError(panel::noAnswerText());
    }
    const auto version = [&answer](const char* member) {
        return static_cast<int>(
            std::clamp<long long>(cPaneldClient::numberOf(answer, member, -1), INT_MIN, INT_MAX));
    };
    return printInfo(cPaneldClient::textOf(answer, "device", session.device()), answered,
                     version("major"), version("minor"), version("build"), daemon, json);
}

int runInfo(cArgs& args) {
    args.addFlag("json");
    if (!args.parse()) return args.status();
    const bool json = args.has("json");
    if (!args.operands().empty()) return args.usageError("takes no operands");
    cDaemonSession session("info");
    const cDaemonSession::eOpen daemon = session.open();
    if (daemon == cDaemonSession::DAEMON_UP) return runInfoThroughDaemon(session, json);
    if (daemon == cDaemonSession::DAEMON_FAILED) return kStatusNoAnswer;
    cSubcpuLink link;
    const cSubcpuLink::eState state = bringUpLink(link, nullptr);
    if (state == cSubcpuLink::LINK_NO_LINE) return kStatusNoAnswer;
    const cSubcpuDriver& driver = link.driver();
    return printInfo(link.devicePath(), state != cSubcpuLink::LINK_NO_ANSWER,
                     driver.versionMajor.load(), driver.versionMinor.load(),
                     driver.versionBuild.load(), DaemonState{}, json);
}

int runSwitch(cArgs& args) {
    args.addOption("scan-line", 's');
    args.addFlag("json");
    if (!args.parse()) return args.status();
    long lines = kDefaultScanLines;
    if (args.has("scan-line") &&
        !args.number(args.value("scan-line"), "a number of scan lines", 1, kMaxScanLines, lines)) {
        return kStatusUsage;
    }
    const long switches = lines * subcpu::kSwitchColumns;
    Query query{"switch", cReplyCollector::REPLY_SWITCH,
                "switch", "switches",
                {},       {},
                {},       {},
                {},       {},
                false,    nullptr,
                {}};
    for (const std::string& operand : args.operands()) {
        long index = 0;
        const std::string what = "a switch index with " + std::to_string(lines) + " scan lines";
        if (!args.number(operand, what, 0, switches - 1, index)) return kStatusUsage;
        query.keys.push_back(static_cast<int>(index));
    }
    if (query.keys.empty()) {
        for (int index = 0; index < switches; ++index) query.keys.push_back(index);
    }
    query.json = args.has("json");
    // As the service sets the switch scan up before it asks.
    query.prepare = [lines](cSubcpuDriver& driver) {
        driver.SetupSw(static_cast<short>(lines), 1, 0);
        driver.StartScanSw();
    };
    query.request = [](cSubcpuDriver& driver, int index) {
        driver.RequestSwitchStatus(static_cast<short>(subcpu::switchRow(index)),
                                   static_cast<short>(subcpu::switchColumn(index)));
    };
    query.line = [](int index, const Reply& reply) {
        return std::to_string(index) + (reply.value != 0 ? " on\n" : " off\n");
    };
    // The daemon's scan set-up is left as it is: it serves others too, and reading a switch
    // needs no change right. -s only bounds the indices here.
    query.daemonRequest = [](const std::vector<int>& keys) {
        return nlohmann::ordered_json{{"request", protocol::kRequestSwitches}, {"indices", keys}};
    };
    query.daemonReplies = [](const nlohmann::ordered_json& answer, const std::vector<int>& keys,
                             std::map<int, Reply>& replies) {
        // Every index asked is answered but those listed as unanswered: on when listed in "on".
        for (int index : keys) replies[index] = {0, 0};
        for (int index : numbersOf(answer, "unanswered")) replies.erase(index);
        for (int index : numbersOf(answer, "on")) replies[index] = {1, 0};
    };
    return runQuery(query);
}

int runGpioGet(cArgs& args) {
    args.addFlag("json");
    if (!args.parse()) return args.status();
    Query query{"gpio get", cReplyCollector::REPLY_GPIO,
                "line",     "lines",
                {},         {},
                {},         {},
                {},         {},
                false,      nullptr,
                {}};
    if (!keysOf(args, "GPIO line", 0, cSubcpuDriver::kGpioLines - 1, query.keys)) {
        return kStatusUsage;
    }
    query.request = [](cSubcpuDriver& driver, int line) {
        driver.RequestGpioStatus(static_cast<short>(line));
    };
    query.line = [](int line, const Reply& reply) {
        return std::to_string(line) + " " + std::to_string(reply.value) +
               (reply.hold != 0 ? " hold\n" : "\n");
    };
    query.json = args.has("json");
    query.jsonMember = "gpio";
    query.jsonItem = [](int line, const Reply& reply) {
        return nlohmann::ordered_json{{"line", line}, {"level", reply.value}, {"hold", reply.hold}};
    };
    query.daemonRequest = [](const std::vector<int>& keys) {
        return nlohmann::ordered_json{{"request", protocol::kRequestGpioGet}, {"lines", keys}};
    };
    query.daemonReplies = [](const nlohmann::ordered_json& answer, const std::vector<int>&,
                             std::map<int, Reply>& replies) {
        itemsOf(answer, "gpio", "line", "level", replies);
    };
    return runQuery(query);
}

int runAnalog(cArgs& args) {
    args.addFlag("raw");
    args.addFlag("json");
    if (!args.parse()) return args.status();
    const bool raw = args.has("raw");
    Query query{"analog",  raw ? cReplyCollector::REPLY_AD_RAW : cReplyCollector::REPLY_AD,
                "channel", "channels",
                {},        {},
                {},        {},
                {},        {},
                false,     nullptr,
                {}};
    if (!keysOf(args, "channel", 0, cSubcpuDriver::kAdChannels - 1, query.keys)) {
        return kStatusUsage;
    }
    query.request = [raw](cSubcpuDriver& driver, int channel) {
        if (raw) driver.RequestAdRawValue(static_cast<short>(channel));
        if (!raw) driver.RequestAdValue(static_cast<short>(channel));
    };
    query.line = [](int channel, const Reply& reply) {
        return std::to_string(channel) + " " + std::to_string(reply.value) + "\n";
    };
    query.json = args.has("json");
    query.jsonMember = "analog";
    query.jsonItem = [](int channel, const Reply& reply) {
        return nlohmann::ordered_json{{"channel", channel}, {"value", reply.value}};
    };
    query.daemonRequest = [raw](const std::vector<int>& keys) {
        return nlohmann::ordered_json{
            {"request", protocol::kRequestAnalog}, {"channels", keys}, {"raw", raw}};
    };
    query.daemonReplies = [](const nlohmann::ordered_json& answer, const std::vector<int>&,
                             std::map<int, Reply>& replies) {
        itemsOf(answer, "analog", "channel", "value", replies);
    };
    return runQuery(query);
}

const char kJsonOption[] = "      --json                    one JSON object instead of the lines\n";

}  // namespace

std::vector<Subcommand> queryCommands() {
    return {
        {"info", "[--json]", "Print whether the sub-CPU answers, and its version",
         "Prints three lines: \"device: /dev/ttymxc2\", \"answered: yes\" and \"version:\n"
         "MAJOR.MINOR.BUILD\". A sub-CPU that does not answer its 21 version requests gives\n"
         "\"answered: no\" and exit status 1. With --json, one object: device, line_up,\n"
         "answered, major, minor, build, poweroff_stored.\n",
         kJsonOption, runInfo},
        {"switch", "[-s N] [--json] [INDEX...]", "Print the state of switches",
         "Sets the switch scan up for N scan lines of 8 switches (default 8), asks for each\n"
         "INDEX (0..N*8-1; default: every switch of the N lines) and prints one line per\n"
         "switch, in the order asked: \"INDEX on\" or \"INDEX off\". Switch INDEX is column\n"
         "INDEX mod 8 of scan line INDEX/8. With --json, one object: \"on\", the indices that\n"
         "are on, and \"unanswered\", each ascending.\n",
         "  -s, --scan-line N             use N scan lines (1..16)\n"
         "      --json                    one JSON object instead of the lines\n",
         runSwitch},
        {"gpio get", "[--json] LINE...", "Print the level of GPIO lines",
         "Asks for each LINE (0..15) and prints one line per LINE, in the order asked:\n"
         "\"LINE LEVEL\" with LEVEL 0 or 1, followed by \" hold\" when the sub-CPU reports the\n"
         "line's level as held. With --json, one object: \"gpio\", [{\"line\", \"level\",\n"
         "\"hold\"}] for the lines that answered, and \"unanswered\", each ascending.\n",
         kJsonOption, runGpioGet},
        {"analog", "[--raw] [--json] CH...", "Print the value of analog channels",
         "Asks for each channel CH (0..63) and prints one line per CH, in the order asked:\n"
         "\"CH VALUE\" with VALUE 0..1023. With --json, one object: \"analog\",\n"
         "[{\"channel\", \"value\"}] for the channels that answered, and \"unanswered\", each\n"
         "ascending.\n",
         "      --raw                     ask for the raw values instead\n"
         "      --json                    one JSON object instead of the lines\n",
         runAnalog},
    };
}

}  // namespace panelctl
