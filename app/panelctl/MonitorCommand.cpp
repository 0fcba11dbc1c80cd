// The monitor subcommand: every message from the sub-CPU, one line each, as it arrives.

#include <cerrno>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <string>
#include <vector>

#include "app/panelctl/Report.h"
#include "app/panelctl/Subcommand.h"
#include "app/panelctl/ToolLink.h"
#include "app/panelctl/cArgs.h"
#include "app/panelctl/cDaemonSession.h"
#include "app/panelctl/cEndSignals.h"
#include "app/panelctl/cLineQueue.h"
#include "app/panelctl/cMessageMonitor.h"
#include "app/protocol/EventFilter.h"
#include "app/protocol/ProtocolNames.h"

#include "serial/cSerialPort.h"

#include "base/cCurTime.h"

namespace panelctl {

namespace {

constexpr long long kMaxTimeoutMs = 999999999999LL;  // about 31 years: no bound at all
// The widest index an event has: a switch's, a key's, a wide value's.
constexpr long kMaxIndex = 127;

// How the monitor ends: after this many messages, after this long, or when interrupted.
struct Limits {
    long count = 0;           // 0: no limit
    long long timeoutMs = 0;  // 0: no limit
    std::string timeoutText;  // as given, for the message when it runs out
};

// Seconds, with up to three decimals: "5", "0.25", ".5", "1.". More than 0.
bool parseSeconds(const std::string& text, long long& ms) {
    const size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    const auto digitsOnly = [](const std::string& digits) {
        return digits.find_first_not_of("0123456789") == std::string::npos;
    };
    if ((whole.empty() && fraction.empty()) || whole.size() > 9 || !digitsOnly(whole) ||
        fraction.size() > 3 || !digitsOnly(fraction)) {
        return false;
    }
    ms = (whole.empty() ? 0 : std::stoll(whole) * 1000) +
         (fraction.empty() ? 0 : std::stoll((fraction + "00").substr(0, 3)));
    return ms > 0 && ms <= kMaxTimeoutMs;
}

bool readLimits(cArgs& args, Limits& limits) {
    if (args.has("count") &&
        !args.number(args.value("count"), "a count of messages", 1, INT_MAX, limits.count)) {
        return false;
    }
    if (args.has("timeout")) {
        limits.timeoutText = args.value("timeout");
        if (!parseSeconds(limits.timeoutText, limits.timeoutMs)) {
            args.usageError("'" + limits.timeoutText +
                            "' is not a time in seconds (0.001..999999999.999)");
            return false;
        }
    }
    return true;
}

// --event NAME,..., --index N,... and --replies. False after a usage error.
bool readFilter(cArgs& args, protocol::EventFilter& filter) {
    const auto items = [](const std::string& list) {
        std::vector<std::string> words;
        size_t from = 0;
        for (size_t comma; (comma = list.find(',', from)) != std::string::npos; from = comma + 1)
            words.push_back(list.substr(from, comma - from));
        words.push_back(list.substr(from));
        return words;
    };
    const std::vector<std::string> names =
        args.has("event") ? items(args.value("event")) : std::vector<std::string>();
    for (const std::string& name : names) {
        if (!protocol::isEventName(name)) {
            args.usageError("'" + name + "' is no event (" + protocol::eventNames() + ")");
            return false;
        }
        filter.events.insert(name);
    }
    const std::vector<std::string> indices =
        args.has("index") ? items(args.value("index")) : std::vector<std::string>();
    for (const std::string& word : indices) {
        long index = 0;
        if (!args.number(word, "an index", 0, kMaxIndex, index)) return false;
        filter.indices.insert(static_cast<int>(index));
    }
    filter.replies = args.has("replies");
    return true;
}

// The end of a monitor that ran out of time: fine, unless it was to see --count messages.
int countNotReached(long printed, const Limits& limits) {
    if (limits.count == 0) return kStatusOk;
    reportError("monitor: " + std::to_string(printed) + " of " + std::to_string(limits.count) +
                " messages came within " + limits.timeoutText + " s");
    return kStatusNoAnswer;
}

// Prints the lines as they come until the limits say stop, a signal arrives or the device
// hangs up; the status.
int printMessages(cLineQueue& queue, int signals, const Limits& limits, const std::string& device) {
    const long long deadline =
        limits.timeoutMs > 0 ? cCurTime::getMonotonicMs() + limits.timeoutMs : 0;
    long printed = 0;
    for (;;) {
        int waitMs = -1;
        if (deadline > 0) {
            const long long left = deadline - cCurTime::getMonotonicMs();
            if (left <= 0) break;
            waitMs = static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        pollfd ready[2] = {{signals, POLLIN, 0}, {queue.fd(), POLLIN, 0}};
        if (poll(ready, 2, waitMs) < 0 && errno != EINTR) {
            reportError(std::string("monitor: cannot wait for messages: ") + std::strerror(errno));
            return kStatusNoAnswer;
        }
        // Interrupted: the end the user asked for.
        if ((ready[0].revents & POLLIN) != 0) return kStatusOk;
        if ((ready[1].revents & POLLIN) == 0) continue;
        for (const std::string& line : queue.take()) {
            if (!writeOut(line)) return kStatusNoAnswer;
            if (++printed == limits.count) return kStatusOk;
        }
        if (queue.hasEnded()) {
            reportError("monitor: " + device + " hung up");
            return kStatusNoAnswer;
        }
    }
    return countNotReached(printed, limits);
}

// The daemon's events as they come, until the limits say stop or a signal arrives; the status.
int printEvents(cDaemonSession& session, int signals, const Limits& limits,
                cMessageMonitor::eFormat format) {
    cPaneldClient& client = session.client();
    const long long deadline =
        limits.timeoutMs > 0 ? cCurTime::getMonotonicMs() + limits.timeoutMs : 0;
    long printed = 0;
    for (;;) {
        nlohmann::ordered_json message;
        const cPaneldClient::eResult result = client.next(message, 0);
        if (result == cPaneldClient::RESULT_OK) {
            const std::string kind = cPaneldClient::textOf(message, "class");
            if (kind == protocol::kClassOverflow) {
                reportError("monitor: the daemon dropped " +
                            std::to_string(cPaneldClient::numberOf(message, "lost", 0)) +
                            " messages this monitor did not read in time");
                return kStatusNoAnswer;
            }
            // The daemon lost the line: as on the line, where a hang-up ends the monitor.
            if (kind == protocol::kClassEvent &&
                cPaneldClient::textOf(message, "event") == protocol::kEventLineDown) {
                reportError("monitor: " + cPaneldClient::textOf(message, "reason",
                                                                session.device() + " hung up"));
                return kStatusNoAnswer;
            }
            const std::string line = cMessageMonitor::eventLine(message, format);
            if (line.empty()) continue;
            if (!writeOut(line)) return kStatusNoAnswer;
            if (++printed == limits.count) return kStatusOk;
            continue;
        }
        if (result != cPaneldClient::RESULT_TIMEOUT) {
            reportError("monitor: the daemon at " + session.socket() + " closed the connection");
            return kStatusNoAnswer;
        }
        int waitMs = -1;
        if (deadline > 0) {
            const long long left = deadline - cCurTime::getMonotonicMs();
            if (left <= 0) break;
            waitMs = static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        pollfd ready[2] = {{signals, POLLIN, 0}, {client.fd(), POLLIN, 0}};
        if (poll(ready, 2, waitMs) < 0 && errno != EINTR) {
            reportError(std::string("monitor: cannot wait for messages: ") + std::strerror(errno));
            return kStatusNoAnswer;
        }
        if ((ready[0].revents & POLLIN) != 0) return kStatusOk;
    }
    return countNotReached(printed, limits);
}

int monitorThroughDaemon(cDaemonSession& session, cEndSignals& signals, const Limits& limits,
                         cMessageMonitor::eFormat format, bool raw,
                         const protocol::EventFilter& filter, bool initial) {
    // A daemon still without the line after the budget: as on the line, no link, no monitor.
    if (!session.lineUp()) {
        reportError("monitor: the daemon at " + session.socket() + " has not got the line");
        return kStatusNoAnswer;
    }
    nlohmann::ordered_json answer;
    // The daemon sends only what passes, so that a busy daemon's other clients cost nothing
    // here. Replies pass unless asked otherwise, for clients of before the filters.
    nlohmann::ordered_json request = {
        {"request", protocol::kRequestMonitor}, {"raw", raw}, {"replies", filter.replies}};
    if (!filter.events.empty()) request["events"] = filter.events;
    if (!filter.indices.empty()) request["indices"] = filter.indices;
    if (initial) request["initial"] = true;
    if (!session.ask(request, answer)) return kStatusNoAnswer;
    signals.takeOver();
    reportNote("monitor: listening on " + session.device());
    return printEvents(session, signals.fd(), limits, format);
}

int runMonitor(cArgs& args) {
    args.addOption("count");
    args.addOption("timeout");
    args.addFlag("json");
    args.addFlag("raw");
    args.addOption("event");
    args.addOption("index");
    args.addFlag("replies");
    args.addFlag("initial");
    if (!args.parse()) return args.status();
    if (!args.operands().empty()) return args.usageError("takes no operands");
    Limits limits;
    if (!readLimits(args, limits)) return kStatusUsage;
    protocol::EventFilter filter;
    if (!readFilter(args, filter)) return kStatusUsage;

    // SIGINT and SIGTERM end the monitor at once in every phase: during the start-up by
    // ending the process, later through a descriptor that the main thread waits on with the
    // lines, so that it can end the receive thread before the process goes.
    cEndSignals signals(kStatusOk);
    cLineQueue queue;
    if (!signals.isReady() || !queue.isReady()) {
        reportError(std::string("monitor: cannot wait for messages: ") + std::strerror(errno));
        return kStatusNoAnswer;
    }

    const cMessageMonitor::eFormat format =
        args.has("json") ? cMessageMonitor::FORMAT_JSON : cMessageMonitor::FORMAT_TEXT;
    cDaemonSession session("monitor");
    const cDaemonSession::eOpen daemon = session.open();
    if (daemon == cDaemonSession::DAEMON_UP) {
        return finishOutput(monitorThroughDaemon(session, signals, limits, format, args.has("raw"),
                                                 filter, args.has("initial")));
    }
    if (daemon == cDaemonSession::DAEMON_FAILED) return kStatusNoAnswer;
    // The state is what the daemon kept from the events it had; a run that opens the line
    // has seen none, and a watch that claimed to start from it would start from nothing.
    if (args.has("initial")) {
        reportError(
            "monitor: --initial needs the daemon, which holds the panel's state; a run "
            "on the line has none");
        return kStatusNoAnswer;
    }

    int status = kStatusNoAnswer;
    {
        // The link goes first: its receive thread calls the monitor, which pushes to the queue.
        cMessageMonitor monitor(
            queue, args.has("json") ? cMessageMonitor::FORMAT_JSON : cMessageMonitor::FORMAT_TEXT,
            args.has("raw"), filter);
        cSubcpuLink link;
        if (bringUpLink(link, monitor.delegate(), monitor.observer()) == cSubcpuLink::LINK_UP) {
            signals.takeOver();
            monitor.startShowing();
            // From here on every message is shown; the line says so to whoever waits for it.
            reportNote("monitor: listening on " + link.devicePath());
            status = printMessages(queue, signals.fd(), limits, link.devicePath());
        }
    }
    return finishOutput(status);
}

}  // namespace

std::vector<Subcommand> monitorCommands() {
    return {
        {"monitor", "[OPTION...]", "Print every message from the sub-CPU as it arrives",
         "Brings the link up, says \"monitor: listening on /dev/ttymxc2\" on standard error, then\n"
         "prints one line per message: the time of day, the event and its fields, such as\n"
         "\"12:00:01.250000 encoder encoder=3 delta=-1\". Events: switch, encoder, analog,\n"
         "gpio, key-on, key-off, key-pressure, key2-on, key2-off, key2-pressure, wide,\n"
         "poweroff (guard=right or guard=wrong), version-reply, gpio-reply, switch-reply,\n"
         "analog-reply, analog-raw-reply, and ignored (code=0xXX) for a packet the driver does\n"
         "not act on. Runs until SIGINT or SIGTERM (exit status 0), N messages, or S seconds;\n"
         "with --count, running out of time first is exit status 1.\n"
         "Replies (switch-reply, gpio-reply, analog-reply, analog-raw-reply, version-reply)\n"
         "answer queries, mostly other clients' through the daemon: shown with --replies, or\n"
         "when --event names them. --event shows only the events named; --index only the\n"
         "events about those indices (a switch's index, an encoder, a channel, a GPIO line, a\n"
         "key, a wide value's index). With --initial (through the daemon only) the watch\n"
         "starts with the state the daemon holds: the switches that are on, the GPIO levels\n"
         "and the analog values last reported, each marked initial=true (\"initial\": true),\n"
         "then the live events, none missed and none twice. --count counts them all.\n",
         "      --count N                 end after N messages\n"
         "      --timeout S               end after S seconds (decimals allowed)\n"
         "      --json                    one JSON object per line instead\n"
         "      --raw                     add the packet's four bytes\n"
         "      --event NAME,...          only these events\n"
         "      --index N,...             only events about these indices (0..127)\n"
         "      --replies                 show replies to queries too\n"
         "      --initial                 start with the state the daemon holds\n",
         runMonitor},
    };
}

}  // namespace panelctl
