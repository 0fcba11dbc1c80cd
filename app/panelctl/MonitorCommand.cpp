// The monitor subcommand: every message from the sub-CPU, one line each, as it arrives,
// through the daemon or on the line alike.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <string>
#include <variant>
#include <vector>

#include "app/panelctl/PanelNames.h"
#include "app/panelctl/Report.h"
#include "app/panelctl/Subcommand.h"
#include "app/panelctl/cArgs.h"
#include "app/panelctl/cEndSignals.h"
#include "app/panelctl/cPanelAccess.h"
#include "app/protocol/EventFilter.h"
#include "app/protocol/EventFormat.h"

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

// The watch's events as they come, until the limits say stop, a signal arrives, or the line
// goes (as a hang-up on the line, the daemon's lost line ends the monitor); the status.
int printEvents(cPanelAccess& access, int signals, const Limits& limits,
                protocol::MonitorForm form) {
    const long long deadline =
        limits.timeoutMs > 0 ? cCurTime::getMonotonicMs() + limits.timeoutMs : 0;
    long printed = 0;
    for (;;) {
        panel::Event event;
        for (cPanelAccess::eNext next;
             (next = access.nextEvent(event)) != cPanelAccess::NEXT_NONE;) {
            if (next == cPanelAccess::NEXT_ENDED) return kStatusNoAnswer;
            if (const auto* down = std::get_if<panel::LineDown>(&event.message)) {
                reportError("monitor: " +
                            (down->reason.empty() ? access.device() + " hung up" : down->reason));
                return kStatusNoAnswer;
            }
            // The bytes when they came: the watch has them when it asked.
            if (!writeOut(protocol::monitorLine(event, form, true, panelName(event.message))))
                return kStatusNoAnswer;
            if (++printed == limits.count) return kStatusOk;
        }
        int waitMs = -1;
        if (deadline > 0) {
            const long long left = deadline - cCurTime::getMonotonicMs();
            if (left <= 0) break;
            waitMs = static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        pollfd ready[2] = {{signals, POLLIN, 0}, {access.eventFd(), POLLIN, 0}};
        if (poll(ready, 2, waitMs) < 0 && errno != EINTR) {
            reportError(std::string("monitor: cannot wait for messages: ") + std::strerror(errno));
            return kStatusNoAnswer;
        }
        // Interrupted: the end the user asked for.
        if ((ready[0].revents & POLLIN) != 0) return kStatusOk;
    }
    return countNotReached(printed, limits);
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
    protocol::MonitorRequest request;
    if (!readFilter(args, request.filter)) return kStatusUsage;
    request.raw = args.has("raw");
    request.initial = args.has("initial");

    // SIGINT and SIGTERM end the monitor at once in every phase: during the start-up by
    // ending the process, later through a descriptor that the main thread waits on with the
    // events, so that it can end the receive thread before the process goes.
    cEndSignals signals(kStatusOk);
    if (!signals.isReady()) {
        reportError(std::string("monitor: cannot wait for messages: ") + std::strerror(errno));
        return kStatusNoAnswer;
    }
    cPanelAccess::Needs needs;
    needs.watch = true;
    const std::unique_ptr<cPanelAccess> access = openAccess("monitor", needs);
    if (!access) return kStatusNoAnswer;
    // The state is what the daemon kept from the events it had; a run that opens the line
    // has seen none, and a watch that claimed to start from it would start from nothing.
    if (request.initial && !access->holdsState()) {
        reportError(
            "monitor: --initial needs the daemon, which holds the panel's state; a run "
            "on the line has none");
        return kStatusNoAnswer;
    }
    // The names are read before the first event, and a description that cannot be used is
    // said before the monitor listens.
    panelName(panel::LineUp{});
    if (access->ready() != cPanelAccess::READY) return kStatusNoAnswer;
    protocol::Result result;
    if (!access->ask(request, result)) return finishOutput(kStatusNoAnswer);
    if (const auto* error = std::get_if<protocol::ErrorResult>(&result))
        return finishOutput(access->refused(*error));
    signals.takeOver();
    // From here on every message is shown; the line says so to whoever waits for it.
    reportNote("monitor: listening on " + access->device());
    const protocol::MonitorForm form =
        args.has("json") ? protocol::MonitorForm::Json : protocol::MonitorForm::Text;
    return finishOutput(printEvents(*access, signals.fd(), limits, form));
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
