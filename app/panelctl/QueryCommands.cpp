// The subcommands that ask the sub-CPU and print its answers: info, switch, gpio get, analog.
// Each builds its typed request, asks the panel (through the daemon or on the line alike) and
// prints the typed result.

#include <algorithm>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "app/panelctl/Report.h"
#include "app/panelctl/Subcommand.h"
#include "app/panelctl/cArgs.h"
#include "app/panelctl/cPanelAccess.h"
#include "app/protocol/JsonResults.h"
#include "app/protocol/ProtocolNames.h"

#include "subcpu/SubcpuPacket.h"

namespace panelctl {

namespace {

using Value = protocol::QueryResult::Value;

// The sub-CPU answers a request within 50 ms, but on a loaded host the kernel's hand-over of
// received bytes runs at ordinary priority, and real-time load can hold it up for most of
// its throttling period (950 ms of each second). A wait beyond that costs nothing when the
// answers come, since it ends with the last of them, and keeps a busy board from reading as
// a silent sub-CPU. The daemon is asked to wait as long: the same answers with it and without.
constexpr int kReplyWaitMs = 1500;
// As vantorel-panel: 8 scan lines of 8 switches unless -s says otherwise; at most 16.
constexpr long kDefaultScanLines = 8;
constexpr long kMaxScanLines = subcpu::kSwitchRows;

// Requests of one kind, one per key, and a line for each answer.
struct Query {
    Query(const char* name, const char* item, const char* items, protocol::QueryKind of)
        : command(name), itemName(item), itemsName(items), kind(of) {}

    const char* command;
    const char* itemName;   // for what did not answer: "switch", "line", "channel"
    const char* itemsName;  // and its plural
    protocol::QueryKind kind = protocol::QueryKind::Switches;
    // As given, in the order given.
    std::vector<int> keys;
    // The switch scan set up first, with this many lines (on the line only; 0: not).
    int switchScanLines = 0;
    // --json: one object with the members of the daemon's answer.
    bool json = false;
    std::string (*line)(int key, const Value& value) = nullptr;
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

// The lines for the answers, in the order asked, and the error line for the missing ones;
// with --json the answer as one object, its keys taken as a set, ascending.
int printAnswers(const Query& query, const protocol::QueryResult& result) {
    if (query.json) {
        if (!writeOut(protocol::resultObjectLine(result))) return finishOutput(kStatusNoAnswer);
        return reportMissing(query, result.unanswered);
    }
    std::map<int, Value> answered;
    for (const Value& value : result.answered) answered[value.index] = value;
    std::vector<int> missing;
    for (int key : query.keys) {
        const auto found = answered.find(key);
        if (found == answered.end()) {
            missing.push_back(key);
        } else if (!writeOut(query.line(key, found->second))) {
            return finishOutput(kStatusNoAnswer);
        }
    }
    return reportMissing(query, missing);
}

// The keys without repeats, in the order first given.
std::vector<int> distinct(const std::vector<int>& keys) {
    std::vector<int> once;
    for (int key : keys) {
        if (std::find(once.begin(), once.end(), key) == once.end()) once.push_back(key);
    }
    return once;
}

int runQuery(const Query& query) {
    cPanelAccess::Needs needs;
    needs.switchScanLines = query.switchScanLines;
    const std::unique_ptr<cPanelAccess> access = openAccess(query.command, needs);
    if (!access || access->ready() != cPanelAccess::READY) return kStatusNoAnswer;
    protocol::QueryRequest request;
    request.kind = query.kind;
    request.indices = distinct(query.keys);
    request.waitMs = kReplyWaitMs;
    protocol::Result result;
    if (!access->ask(request, result)) return kStatusNoAnswer;
    if (const auto* error = std::get_if<protocol::ErrorResult>(&result)) {
        if (error->code != protocol::kErrorNoAnswer) return access->refused(*error);
        // Nothing answered: every key asked is missing.
        protocol::QueryResult none;
        none.kind = query.kind;
        none.unanswered = request.indices;
        std::sort(none.unanswered.begin(), none.unanswered.end());
        return printAnswers(query, none);
    }
    return printAnswers(query, std::get<protocol::QueryResult>(result));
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

// The version of a sub-CPU that answered, and -1 for each part of one that did not.
protocol::InfoResult asAnswered(protocol::InfoResult info) {
    if (!info.subcpu.answered) info.subcpu = protocol::SubcpuVersion{};
    return info;
}

int printInfo(const protocol::InfoResult& info, bool json) {
    const int status = info.subcpu.answered ? kStatusOk : kStatusNoAnswer;
    if (json) {
        writeOut(protocol::resultObjectLine(info));
        return finishOutput(status);
    }
    // The line's state and a stored power-off request are printed only when they differ from
    // a run on the line (the line up, nothing stored), so that the lines are the same with the
    // daemon and without in the usual case.
    std::string text = "device: " + info.device + "\n";
    if (!info.lineUp) text += "line: down\n";
    if (info.powerOffStored) text += "poweroff: stored\n";
    if (!info.subcpu.answered) {
        writeOut(text + "answered: no\n");
        return finishOutput(status);
    }
    text += "answered: yes\nversion: " + std::to_string(info.subcpu.major) + "." +
            std::to_string(info.subcpu.minor) + "." + std::to_string(info.subcpu.build) + "\n";
    writeOut(text);
    return finishOutput(status);
}

int runInfo(cArgs& args) {
    args.addFlag("json");
    if (!args.parse()) return args.status();
    const bool json = args.has("json");
    if (!args.operands().empty()) return args.usageError("takes no operands");
    const std::unique_ptr<cPanelAccess> access = openAccess("info", {});
    if (!access || access->ready() == cPanelAccess::NO_LINE) return kStatusNoAnswer;
    protocol::Result result;
    if (!access->ask(protocol::InfoRequest{}, result)) return kStatusNoAnswer;
    if (const auto* error = std::get_if<protocol::ErrorResult>(&result))
        return access->refused(*error);
    protocol::InfoResult info = asAnswered(std::get<protocol::InfoResult>(result));
    if (info.device.empty()) info.device = access->device();
    if (!info.subcpu.answered) access->sayUnanswered(info);
    return printInfo(info, json);
}

std::string switchLine(int index, const Value& value) {
    return std::to_string(index) + (value.value != 0 ? " on\n" : " off\n");
}

std::string gpioLine(int line, const Value& value) {
    return std::to_string(line) + " " + std::to_string(value.value) +
           (value.hold != 0 ? " hold\n" : "\n");
}

std::string analogLine(int channel, const Value& value) {
    return std::to_string(channel) + " " + std::to_string(value.value) + "\n";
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
    Query query{"switch", "switch", "switches", protocol::QueryKind::Switches};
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
    // As the service sets the switch scan up before it asks. The daemon's scan set-up is left
    // as it is: it serves others too, and reading a switch needs no change right. -s only
    // bounds the indices there.
    query.switchScanLines = static_cast<int>(lines);
    query.line = switchLine;
    return runQuery(query);
}

int runGpioGet(cArgs& args) {
    args.addFlag("json");
    if (!args.parse()) return args.status();
    Query query{"gpio get", "line", "lines", protocol::QueryKind::Gpio};
    if (!keysOf(args, "GPIO line", 0, subcpu::fieldMax(subcpu::kLineBits), query.keys))
        return kStatusUsage;
    query.json = args.has("json");
    query.line = gpioLine;
    return runQuery(query);
}

int runAnalog(cArgs& args) {
    args.addFlag("raw");
    args.addFlag("json");
    if (!args.parse()) return args.status();
    Query query{"analog", "channel", "channels",
                args.has("raw") ? protocol::QueryKind::AnalogRaw : protocol::QueryKind::Analog};
    if (!keysOf(args, "channel", 0, subcpu::fieldMax(subcpu::kChannelBits), query.keys))
        return kStatusUsage;
    query.json = args.has("json");
    query.line = analogLine;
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
         "answered, major, minor, build, poweroff_stored, and subcpu {answered, major, minor,\n"
         "build}.\n",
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
