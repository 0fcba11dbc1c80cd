// The status subcommand: the daemon's state at a glance, or what a run on the line can know.

#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "app/panelctl/Report.h"
#include "app/panelctl/Subcommand.h"
#include "app/panelctl/ToolLink.h"
#include "app/panelctl/cArgs.h"
#include "app/panelctl/cDaemonSession.h"
#include "app/protocol/ProtocolNames.h"

#include "panel/SubcpuLink.h"

#include "subcpu/cSubcpuDriver.h"

namespace panelctl {

namespace {

using Json = nlohmann::ordered_json;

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

long long numberIn(const Json& object, const char* group, const char* member) {
    const auto found = object.find(group);
    if (found == object.end() || !found->is_object()) return -1;
    return cPaneldClient::numberOf(*found, member, -1);
}

// The readable form of a status object, from the daemon or built here alike; members a
// direct run cannot know are null, and say so.
std::string statusText(const Json& status) {
    std::string text = "device: " + cPaneldClient::textOf(status, "device") + "\n";
    const Json line = status.value("line", Json::object());
    const bool up = cPaneldClient::flagOf(line, "up", false);
    text += std::string("line: ") + (up ? "up" : "down");
    const auto since = line.find("since");
    if (since != line.end() && since->is_number()) {
        const double at = since->get<double>();
        text += " since " + localTime(at) + " (" + duration(unixNow() - at) + ")";
    }
    const std::string reason = cPaneldClient::textOf(line, "reason");
    if (!up && !reason.empty()) text += ": " + reason;
    text += "\ndropped: " + std::to_string(cPaneldClient::numberOf(line, "dropped_bytes", 0)) +
            " bytes\n";

    const Json subcpu = status.value("subcpu", Json::object());
    text += "subcpu: ";
    if (cPaneldClient::flagOf(subcpu, "answered", false)) {
        text += std::to_string(cPaneldClient::numberOf(subcpu, "major", -1)) + "." +
                std::to_string(cPaneldClient::numberOf(subcpu, "minor", -1)) + "." +
                std::to_string(cPaneldClient::numberOf(subcpu, "build", -1)) + "\n";
    } else {
        text += "no answer\n";
    }

    const bool daemon = status.contains("daemon") && status["daemon"].is_object();
    const std::string unknown = "unknown (no daemon)\n";
    text += "scan: ";
    if (status.contains("scan") && status["scan"].is_object()) {
        const Json& scan = status["scan"];
        text += std::to_string(cPaneldClient::numberOf(scan, "switch_lines", 0)) +
                " switch lines; started:";
        std::string started;
        for (const Json& source : scan.value("started", Json::array())) {
            if (source.is_string())
                started += (started.empty() ? " " : ", ") + source.get<std::string>();
        }
        text += (started.empty() ? " none" : started) + "\n";
    } else {
        text += unknown;
    }
    text += "clients: ";
    if (status.contains("clients") && status["clients"].is_object()) {
        text += std::to_string(numberIn(status, "clients", "count")) + " (" +
                std::to_string(numberIn(status, "clients", "monitors")) + " monitoring, " +
                std::to_string(numberIn(status, "clients", "waiters")) +
                " waiting for power-off)\n";
    } else {
        text += unknown;
    }
    const auto stored = status.find("poweroff_stored");
    text += "poweroff: ";
    if (stored != status.end() && stored->is_boolean()) {
        text += stored->get<bool>() ? "stored\n" : "none\n";
    } else {
        text += unknown;
    }
    if (daemon) {
        const Json& about = status["daemon"];
        const auto uptime = about.find("uptime_s");
        text += "daemon: " + cPaneldClient::textOf(about, "version") + ", up " +
                duration(uptime != about.end() && uptime->is_number() ? uptime->get<double>() : 0) +
                "\n";
    } else {
        text += "daemon: none (this run has the line)\n";
    }
    return text;
}

int printStatus(const Json& status, bool json, int exitStatus) {
    if (!writeOut(json ? status.dump() + "\n" : statusText(status)))
        return finishOutput(kStatusNoAnswer);
    return finishOutput(exitStatus);
}

int statusThroughDaemon(cDaemonSession& session, bool json) {
    Json answer;
    if (!session.ask({{"request", protocol::kRequestStatus}}, answer)) return kStatusNoAnswer;
    answer.erase("class");
    answer.erase("id");
    return printStatus(answer, json, kStatusOk);
}

// What a run on the line knows: the line it opened, the handshake and the framing since.
// The daemon's own members (scan set-up, clients, a stored request) are null.
int statusOnTheLine(bool json) {
    cSubcpuLink link;
    const cSubcpuLink::eState state = bringUpLink(link, nullptr);
    // Up from the end of the bring-up: a held line may have been waited for first.
    const double openedAt = unixNow();
    const cSubcpuDriver& driver = link.driver();
    const bool answered = state == cSubcpuLink::LINK_UP;
    Json line = {{"up", state != cSubcpuLink::LINK_NO_LINE}};
    if (state == cSubcpuLink::LINK_NO_LINE) {
        line["reason"] = panel::openFaultText(link.port());
    } else {
        line["since"] = openedAt;
    }
    line["dropped_bytes"] = driver.droppedBytes();
    const Json status = {
        {"device", link.devicePath()},
        {"line", line},
        {"subcpu",
         {{"answered", answered},
          {"major", answered ? driver.versionMajor.load() : -1},
          {"minor", answered ? driver.versionMinor.load() : -1},
          {"build", answered ? driver.versionBuild.load() : -1}}},
        {"scan", nullptr},
        {"clients", nullptr},
        {"poweroff_stored", nullptr},
        {"daemon", nullptr},
    };
    return printStatus(status, json, answered ? kStatusOk : kStatusNoAnswer);
}

int runStatus(cArgs& args) {
    args.addFlag("json");
    if (!args.parse()) return args.status();
    if (!args.operands().empty()) return args.usageError("takes no operands");
    const bool json = args.has("json");
    cDaemonSession session("status");
    switch (session.open()) {
        case cDaemonSession::DAEMON_UP:
            return statusThroughDaemon(session, json);
        case cDaemonSession::DAEMON_FAILED:
            return kStatusNoAnswer;
        default:
            return statusOnTheLine(json);
    }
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
