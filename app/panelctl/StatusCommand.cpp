// The status subcommand: the daemon's state at a glance, or what a run on the line can know.

#include <cmath>
#include <ctime>
#include <string>
#include <variant>

#include "app/panelctl/Report.h"
#include "app/panelctl/Subcommand.h"
#include "app/panelctl/cArgs.h"
#include "app/panelctl/cPanelAccess.h"
#include "app/protocol/JsonResults.h"

namespace panelctl {

namespace {

double unixNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// "2026-12-18 15:20:01", local time.
std::string localTime(double unixSeconds) {
    const auto seconds = static_cast<time_t>(std::floor(unixSeconds));
    tm local{};
    char text[32] = "";
    if (localtime_r(&seconds, &local) != nullptr)
        std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// "35 s", "2 min 5 s", "3 h 0 min".
std::string duration(double seconds) {
    const long long whole = seconds < 0 ? 0 : static_cast<long long>(seconds);
    if (whole < 60) return std::to_string(whole) + " s";
    if (whole < 3600)
        return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
    return std::to_string(whole / 3600) + " h " + std::to_string(whole / 60 % 60) + " min";
}

const char kUnknown[] = "unknown (no daemon)\n";

std::string lineText(const protocol::StatusResult::Line& line) {
    std::string text = std::string("line: ") + (line.up ? "up" : "down");
    if (line.since)
        text += " since " + localTime(*line.since) + " (" + duration(unixNow() - *line.since) + ")";
    if (!line.up && !line.reason.empty()) text += ": " + line.reason;
    return text + "\ndropped: " + std::to_string(line.droppedBytes) + " bytes\n";
}

std::string subcpuText(const protocol::SubcpuVersion& subcpu) {
    if (!subcpu.answered) return "subcpu: no answer\n";
    return "subcpu: " + std::to_string(subcpu.major) + "." + std::to_string(subcpu.minor) + "." +
           std::to_string(subcpu.build) + "\n";
}

std::string scanText(const std::optional<protocol::StatusResult::Scan>& scan) {
    if (!scan) return std::string("scan: ") + kUnknown;
    std::string started;
    for (const std::string& source : scan->started)
        started += (started.empty() ? " " : ", ") + source;
    return "scan: " + std::to_string(scan->switchLines) +
           " switch lines; started:" + (started.empty() ? " none" : started) + "\n";
}

std::string clientsText(const std::optional<protocol::StatusResult::Clients>& clients) {
    if (!clients) return std::string("clients: ") + kUnknown;
    return "clients: " + std::to_string(clients->count) + " (" + std::to_string(clients->monitors) +
           " monitoring, " + std::to_string(clients->waiters) + " waiting for power-off)\n";
}

// The readable form of a status, from the daemon or from a run on the line alike; what a run
// on the line cannot know says so.
std::string statusText(const protocol::StatusResult& status) {
    std::string text = "device: " + status.device + "\n" + lineText(status.line) +
                       subcpuText(status.subcpu) + scanText(status.scan) +
                       clientsText(status.clients) + "poweroff: ";
    if (status.powerOffStored) {
        text += *status.powerOffStored ? "stored\n" : "none\n";
    } else {
        text += kUnknown;
    }
    if (status.daemon) {
        text +=
            "daemon: " + status.daemon->version + ", up " + duration(status.daemon->uptimeS) + "\n";
    } else {
        text += "daemon: none (this run has the line)\n";
    }
    return text;
}

int runStatus(cArgs& args) {
    args.addFlag("json");
    if (!args.parse()) return args.status();
    if (!args.operands().empty()) return args.usageError("takes no operands");
    const bool json = args.has("json");
    const std::unique_ptr<cPanelAccess> access = openAccess("status", {});
    if (!access) return kStatusNoAnswer;
    // A line that could not be brought up is the status too, with its reason.
    const cPanelAccess::eReady ready = access->ready();
    protocol::Result result;
    if (!access->ask(protocol::StatusRequest{}, result)) return kStatusNoAnswer;
    if (const auto* error = std::get_if<protocol::ErrorResult>(&result))
        return access->refused(*error);
    const auto& status = std::get<protocol::StatusResult>(result);
    if (!writeOut(json ? protocol::resultObjectLine(status) : statusText(status)))
        return finishOutput(kStatusNoAnswer);
    return finishOutput(ready == cPanelAccess::READY ? kStatusOk : kStatusNoAnswer);
}

}  // namespace

std::vector<Subcommand> statusCommands() {
    return {
        {"status", "[--json]", "Print the state of the line, the sub-CPU and the daemon",
         "Prints, one line each: the device; the line, up or down since when (and why it is\n"
         "down); the bytes the framing dropped; the sub-CPU's version; the daemon's switch\n"
         "scan set-up and the sources it started; its clients, with those that monitor and\n"
         "those that wait for the power-off request; whether a power-off request is stored;\n"
         "the daemon's version and uptime. Without a daemon, the line is this run's own and\n"
         "what only the daemon knows reads \"unknown (no daemon)\". With --json, one object:\n"
         "device, line {up, since, reason, dropped_bytes}, subcpu {answered, major, minor,\n"
         "build}, scan {switch_lines, started}, clients {count, monitors, waiters},\n"
         "poweroff_stored, daemon {version, uptime_s}; null for what a direct run cannot\n"
         "know. Exit status 1 when the sub-CPU did not answer a direct run.\n",
         "      --json                    one JSON object instead of the lines\n", runStatus},
    };
}

}  // namespace panelctl
