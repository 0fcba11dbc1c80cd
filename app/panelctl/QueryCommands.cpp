// The subcommands that ask the sub-CPU and print its answers: info, switch, gpio get, analog.

#include <functional>
#include <string>

#include "app/panelctl/Report.h"
#include "app/panelctl/Subcommand.h"
#include "app/panelctl/cArgs.h"
#include "app/panelctl/cPanelLink.h"
#include "app/panelctl/cReplyCollector.h"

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
constexpr long kMaxScanLines = cSubcpuDriver::kSwitchRows;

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

int runQuery(const Query& query) {
    // Declared before the link, so that the link's receive thread ends before it goes.
    cReplyCollector replies;
    cPanelLink link;
    if (link.bringUp(&replies) != cPanelLink::LINK_UP) return kStatusNoAnswer;
    cSubcpuDriver& driver = link.driver();
    if (query.prepare) query.prepare(driver);
    replies.clear();
    for (int key : query.keys) query.request(driver, key);
    replies.waitForAll(query.kind, query.keys, kReplyWait);

    std::vector<int> missing;
    for (int key : query.keys) {
        Reply reply{};
        if (!replies.reply(query.kind, key, reply)) {
            missing.push_back(key);
        } else if (!writeOut(query.line(key, reply))) {
            return finishOutput(kStatusNoAnswer);
        }
    }
    if (missing.empty()) return finishOutput(kStatusOk);
    reportError(std::string(query.command) + ": no answer from the sub-CPU for " +
                describeKeys(query, missing));
    return finishOutput(kStatusNoAnswer);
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

int runInfo(cArgs& args) {
    if (!args.parse()) return args.status();
    if (!args.operands().empty()) return args.usageError("takes no operands");
    cPanelLink link;
    const cPanelLink::eBringUp state = link.bringUp(nullptr);
    if (state == cPanelLink::LINK_NO_LINE) return kStatusNoAnswer;
    std::string text = std::string("device: ") + cSerialPort::kDevicePath + "\n";
    if (state == cPanelLink::LINK_NO_ANSWER) {
        writeOut(text + "answered: no\n");
        return finishOutput(kStatusNoAnswer);
    }
    const cSubcpuDriver& driver = link.driver();
    text += "answered: yes\nversion: " + std::to_string(driver.versionMajor.load()) + "." +
            std::to_string(driver.versionMinor.load()) + "." +
            std::to_string(driver.versionBuild.load()) + "\n";
    writeOut(text);
    return finishOutput(kStatusOk);
}

int runSwitch(cArgs& args) {
    args.addOption("scan-line", 's');
    if (!args.parse()) return args.status();
    long lines = kDefaultScanLines;
    if (args.has("scan-line") &&
        !args.number(args.value("scan-line"), "a number of scan lines", 1, kMaxScanLines, lines)) {
        return kStatusUsage;
    }
    const long switches = lines * cSubcpuDriver::kSwitchColumns;
    Query query{"switch", cReplyCollector::REPLY_SWITCH, "switch", "switches", {}, {}, {}, {}};
    for (const std::string& operand : args.operands()) {
        long index = 0;
        const std::string what = "a switch index with " + std::to_string(lines) + " scan lines";
        if (!args.number(operand, what, 0, switches - 1, index)) return kStatusUsage;
        query.keys.push_back(static_cast<int>(index));
    }
    if (query.keys.empty()) {
        for (int index = 0; index < switches; ++index) query.keys.push_back(index);
    }
    // As the service sets the switch scan up before it asks.
    query.prepare = [lines](cSubcpuDriver& driver) {
        driver.SetupSw(static_cast<short>(lines), 1, 0);
        driver.StartScanSw();
    };
    query.request = [](cSubcpuDriver& driver, int index) {
        driver.RequestSwitchStatus(static_cast<short>(index / cSubcpuDriver::kSwitchColumns),
                                   static_cast<short>(index % cSubcpuDriver::kSwitchColumns));
    };
    query.line = [](int index, const Reply& reply) {
        return std::to_string(index) + (reply.value != 0 ? " on\n" : " off\n");
    };
    return runQuery(query);
}

int runGpioGet(cArgs& args) {
    if (!args.parse()) return args.status();
    Query query{"gpio get", cReplyCollector::REPLY_GPIO, "line", "lines", {}, {}, {}, {}};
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
    return runQuery(query);
}

int runAnalog(cArgs& args) {
    args.addFlag("raw");
    if (!args.parse()) return args.status();
    const bool raw = args.has("raw");
    Query query{"analog",  raw ? cReplyCollector::REPLY_AD_RAW : cReplyCollector::REPLY_AD,
                "channel", "channels",
                {},        {},
                {},        {}};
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
    return runQuery(query);
}

}  // namespace

std::vector<Subcommand> queryCommands() {
    return {
        {"info", "", "Print whether the sub-CPU answers, and its version",
         "Prints three lines: \"device: /dev/ttymxc2\", \"answered: yes\" and \"version:\n"
         "MAJOR.MINOR.BUILD\". A sub-CPU that does not answer its 21 version requests gives\n"
         "\"answered: no\" and exit status 1.\n",
         "", runInfo},
        {"switch", "[-s N] [INDEX...]", "Print the state of switches",
         "Sets the switch scan up for N scan lines of 8 switches (default 8), asks for each\n"
         "INDEX (0..N*8-1; default: every switch of the N lines) and prints one line per\n"
         "switch, in the order asked: \"INDEX on\" or \"INDEX off\". Switch INDEX is column\n"
         "INDEX mod 8 of scan line INDEX/8.\n",
         "  -s, --scan-line N             use N scan lines (1..16)\n", runSwitch},
        {"gpio get", "LINE...", "Print the level of GPIO lines",
         "Asks for each LINE (0..15) and prints one line per LINE, in the order asked:\n"
         "\"LINE LEVEL\" with LEVEL 0 or 1, followed by \" hold\" when the sub-CPU reports the\n"
         "line's level as held.\n",
         "", runGpioGet},
        {"analog", "[--raw] CH...", "Print the value of analog channels",
         "Asks for each channel CH (0..63) and prints one line per CH, in the order asked:\n"
         "\"CH VALUE\" with VALUE 0..1023.\n",
         "      --raw                     ask for the raw values instead\n", runAnalog},
    };
}

}  // namespace panelctl
