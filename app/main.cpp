// vantorel-panel: prints which front-panel switches are on, or waits for the sub-CPU's
// power-off request.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <variant>
#include <vector>

#include "app/cString.h"
#include "app/client/cPaneldSession.h"

#include "panel/PanelGlobals.h"
#include "panel/cPanel.h"
#include "panel/cSubcpuManager.h"

#include "subcpu/SubcpuPacket.h"

#include "base/cDelay.h"
#include "base/cLog.h"
#include "base/cStdStreams.h"

namespace {

constexpr unsigned int kReplyWaitMs = 50;
constexpr unsigned int kPowerOffPollMs = 200;
// The power-off wait waits for a line that another program holds until it is free.
constexpr int kWaitUntilFree = -1;
// A daemon answers a round within its 50 ms wait; a loaded host gets some slack.
constexpr int kDaemonAnswerWaitMs = 10000;

const char kUsage[] =
    "Usage: vantorel-panel [-s N] [--device PATH] [--socket PATH]\n"
    "       vantorel-panel -w [-s N] [--device PATH] [--socket PATH]\n"
    "Prints which front-panel switches are on, as one line such as (3,17), or, with -w,\n"
    "waits until the sub-CPU asks for power-off.\n"
    "\n"
    "  -w, --wait-poweroff  wait for the sub-CPU's power-off request instead of reading\n"
    "                       the switches\n"
    "  -s, --scan-line=N    use N scan lines of 8 switches (default 8; at most 16 answer)\n"
    "  -h, --help           show this text and exit\n"
    "  -V, --version        show the version and exit\n"
    "      --device=PATH    the sub-CPU's serial device, when the line is opened here\n"
    "                       (default /dev/ttymxc2)\n"
    "      --socket=PATH    the panel daemon's socket (default: $VANTOREL_PANEL_SOCKET,\n"
    "                       else /run/vantorel-panel/panel.sock)\n"
    "\n"
    "With vantorel-paneld accepting connections on its socket, both jobs go through it;\n"
    "without, the line is opened here. A waiter started on the line hands it over to a\n"
    "daemon that starts later.\n";

const option kLongOptions[] = {
    {"wait-poweroff", no_argument, nullptr, 'w'},
    {"scan-line", required_argument, nullptr, 's'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    // Long only: the short option string stays "ws:hV".
    {"socket", required_argument, nullptr, 'S'},
    {"device", required_argument, nullptr, 'D'},
    {nullptr, 0, nullptr, 0},
};

struct Options {
    bool waitPowerOff = false;
    bool help = false;
    bool version = false;
    std::string socket;  // empty: the environment's or the default
};

// Keeps the low 32 bits of the number, as two's complement.
int toInt32(long value) { return static_cast<int>(static_cast<uint32_t>(value)); }

// Unknown options and missing arguments are reported by getopt_long and otherwise ignored.
Options parseOptions(int argc, char** argv) {
    Options options;
    int option;
    while ((option = getopt_long(argc, argv, "ws:hV", kLongOptions, nullptr)) != -1) {
        if (option == 'w') options.waitPowerOff = true;
        if (option == 's') StpSwScanLines = toInt32(std::strtol(optarg, nullptr, 10));
        if (option == 'h') options.help = true;
        if (option == 'V') options.version = true;
        if (option == 'S') options.socket = optarg;
        if (option == 'D') StpDevicePath = optarg;
    }
    return options;
}

void logError(const std::string& text) {
    cLog::getInstance()->log(cLog::LOG_ERROR, "%s", text.c_str());
}

void logNote(const std::string& text) {
    cLog::getInstance()->log(cLog::LOG_INFO, "%s", text.c_str());
}

// On the line, until the request comes; meanwhile a daemon that starts serving is handed the
// wait and the line (it cannot serve the board while this process holds the line).
void waitForPowerOff(cPaneldSession& session) {
    using Clock = std::chrono::steady_clock;
    auto lookedAt = Clock::now();
    while (!powerOff) {
        cDelay::mdelay(kPowerOffPollMs);
        if (Clock::now() - lookedAt < std::chrono::milliseconds(cPaneldSession::kLookoutMs))
            continue;
        lookedAt = Clock::now();
        if (!session.handOver()) continue;
        cPanel::getInstance()->destroy();
        // A request that came before the line closed is the one waited for.
        if (!powerOff) session.waitPowerOff(logNote);
        return;
    }
    cPanel::getInstance()->destroy();
}

// The number of switches on the configured scan lines, in 32-bit arithmetic; a result of
// zero or less means no switch. Indices beyond the last one the service answers are left
// out: they always read off, and a huge -s would otherwise take minutes.
int switchCount() {
    const int count =
        static_cast<int>(static_cast<uint32_t>(StpSwScanLines) * subcpu::kSwitchColumns);
    // The service answers switch indices 0..127 only; asking for more changes nothing.
    return std::min(count, subcpu::kSwitchCount);
}

bool printLine(cString line);

// False when the line could not be written.
bool printSwitchesOn() {
    cPanel* panel = cPanel::getInstance();
    const int count = switchCount();
    for (int index = 0; index < count; ++index) panel->requestSwitchStatus(index, 0);
    // The replies are not awaited one by one: whatever arrived within this wait counts.
    cDelay::mdelay(kReplyWaitMs);

    cString line;
    for (int index = 0; index < count; ++index) {
        if (!panel->getSwitchStatus(index)) continue;
        if (!line.empty()) line.append(",");
        line.append(std::to_string(index));
    }
    return printLine(line);
}

// The switch list line: the indices in parentheses, or nothing. False when the line could not
// be written (a full disk, a closed pipe): the caller would otherwise take the missing line for
// "no switch on".
bool printLine(cString line) {
    if (!line.empty()) {
        line.insert(0, "(");
        line.append(")");
    }
    if (std::puts(line.c_str()) != EOF && std::fflush(stdout) == 0) return true;
    cLog::getInstance()->log(cLog::LOG_ERROR, "cannot write the switch list: %s",
                             std::strerror(errno));
    return false;
}

// The daemon's answer to the switches asked, as the line prints it; an empty line (every switch
// off, as without a link) when it has none.
bool printSwitchesOnThroughDaemon(cPaneldSession& session) {
    const int count = switchCount();
    std::vector<int> on;
    if (count > 0) {
        protocol::QueryRequest query;
        for (int index = 0; index < count; ++index) query.indices.push_back(index);
        protocol::Result result;
        const cPaneldSession::eResult asked =
            session.ask(query, result, kDaemonAnswerWaitMs, cPaneldSession::kJobBudgetMs);
        const auto* answer = std::get_if<protocol::QueryResult>(&result);
        const auto* error = std::get_if<protocol::ErrorResult>(&result);
        if (asked == cPaneldSession::RESULT_OK && answer != nullptr) {
            for (const protocol::QueryResult::Value& value : answer->answered) {
                if (value.value != 0) on.push_back(value.index);
            }
        } else {
            logError(
                "the panel daemon did not answer: " +
                (asked == cPaneldSession::RESULT_OK && error != nullptr && !error->message.empty()
                     ? error->message
                     : std::string("no answer")));
        }
    }
    cString line;
    for (int index : on) {
        if (!line.empty()) line.append(",");
        line.append(std::to_string(index));
    }
    return printLine(line);
}

}  // namespace

int main(int argc, char** argv) {
    if (!cStdStreams::ensureOpen()) return 1;
    const Options options = parseOptions(argc, argv);
    // Neither opens the device: a service on the line must not be disturbed by them.
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (options.version) {
        std::puts("vantorel-panel " VANTOREL_VERSION);
        return 0;
    }

    // Levels 0..3: the handshake's progress lines and the reason of a link that fails.
    cLog::getInstance()->setLogLevel(cLog::LOG_ERROR);
    // Through the daemon when one serves its socket; the line is then the daemon's.
    cPaneldSession session(options.socket);
    const cPaneldSession::eOpen choice = session.open(
        {options.waitPowerOff ? cPaneldSession::kNoBudget : cPaneldSession::kJobBudgetMs,
         !options.waitPowerOff, options.waitPowerOff ? logNote : cPaneldSession::Report()});
    if (choice == cPaneldSession::OPEN_FAILED) {
        logError(session.why());
        return 1;
    }
    if (choice == cPaneldSession::OPEN_DAEMON) {
        if (options.waitPowerOff) {
            session.waitPowerOff(logNote);
            return 0;
        }
        return printSwitchesOnThroughDaemon(session) ? 0 : 1;
    }
    if (options.waitPowerOff) StpLineWaitMs = kWaitUntilFree;
    cPanel::getInstance()->init();
    // A socket the user named, with nothing behind it, may be why there is no line either.
    if (pSubcpuManager != nullptr && !pSubcpuManager->lineOpenedAtStart() &&
        !session.noDaemonText().empty()) {
        logError(session.noDaemonText());
    }
    if (options.waitPowerOff) {
        waitForPowerOff(session);
        return 0;
    }
    const int status = printSwitchesOn() ? 0 : 1;
    cPanel::getInstance()->destroy();
    return status;
}
