// vantorel-paneld: the daemon that owns the line to the front-panel sub-CPU and serves its
// state to clients on a Unix socket.

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <string>
#include <vector>

#include "app/faces/FacesSummary.h"
#include "app/paneld/ConfigCheck.h"
#include "app/paneld/ReloadSignal.h"
#include "app/paneld/cDaemonLog.h"
#include "app/paneld/cPanelDaemon.h"
#include "app/protocol/ProtocolNames.h"

#include "serial/cSerialPort.h"

#include "base/Numbers.h"
#include "base/cLog.h"
#include "base/cStdStreams.h"

namespace {

// Differs from the 1 that a failed start-up returns, so a caller can tell a bad command line from
// a line or socket that did not come up.
constexpr int kStatusUsage = 2;

const char kUsage[] =
    "Usage: vantorel-paneld [--device PATH] [--socket PATH] [-s N] [--config PATH]\n"
    "       vantorel-paneld --check-config PATH | --reload PID\n"
    "       vantorel-paneld -h | --help | -V | --version\n"
    "Owns the line to the front-panel sub-CPU and serves the panel to clients on a Unix\n"
    "socket, one JSON object a line (vantorel-panel-protocol(7)). Runs in the foreground and\n"
    "logs to standard error; SIGINT or SIGTERM end it. Gives the panel as an input device\n"
    "and MIDI ports too (vantorel-panel.toml(5)).\n"
    "\n"
    "  --device PATH       the sub-CPU's serial device (default /dev/ttymxc2)\n"
    "  --socket PATH       the socket to serve on (default: $VANTOREL_PANEL_SOCKET, else\n"
    "                      /run/vantorel-panel/panel.sock)\n"
    "  -s, --scan-line=N   set the switch scan up with N scan lines, 1..16 (default 8)\n"
    "  --config PATH       the panel's description (default /etc/vantorel-panel/panel.toml;\n"
    "                      missing there: the defaults); SIGHUP reads it again\n"
    "  --check-config PATH read PATH as the description, print what it maps, and exit;\n"
    "                      needs no device, socket or rights\n"
    "  --reload PID        have the daemon PID read its description again, and exit with\n"
    "                      its result (the service's ExecReload=)\n"
    "  -h, --help          show this text and exit\n"
    "  -V, --version       show the version and exit\n"
    "\n"
    "Exit status: 0 stopped by a signal, or the description good or read again; 1 the line\n"
    "or the socket could not be set up, or the description was refused; 2 a usage error.\n";

// A reload reads, parses and applies a few KiB on the daemon's loop: far less than this.
constexpr int kReloadAnswerMs = 10000;

enum eOption {
    OPTION_DEVICE = 256,
    OPTION_SOCKET,
    OPTION_IDLE_MS,
    OPTION_CONFIG,
    OPTION_LOG_BOUND,
    OPTION_CHECK_CONFIG,
    OPTION_RELOAD,
};

const option kLongOptions[] = {
    {"device", required_argument, nullptr, OPTION_DEVICE},
    {"socket", required_argument, nullptr, OPTION_SOCKET},
    {"scan-line", required_argument, nullptr, 's'},
    {"config", required_argument, nullptr, OPTION_CONFIG},
    {"check-config", required_argument, nullptr, OPTION_CHECK_CONFIG},
    {"reload", required_argument, nullptr, OPTION_RELOAD},
    // Not in the usage: tests shorten the idle bound with it rather than wait a minute.
    {"idle-ms", required_argument, nullptr, OPTION_IDLE_MS},
    // Nor this: tests fill the log's queue with a few lines rather than a thousand.
    {"log-bound-bytes", required_argument, nullptr, OPTION_LOG_BOUND},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

int usageError(const std::string& what) {
    std::fprintf(stderr, "vantorel-paneld: %s (see vantorel-paneld --help)\n", what.c_str());
    return kStatusUsage;
}

void printUsage() {
    std::fputs(kUsage, stdout);
    const std::vector<std::string> leftOut = faces::leftOut();
    if (!leftOut.empty()) std::fputs("\n", stdout);
    for (const std::string& line : leftOut) std::printf("%s\n", line.c_str());
}

int reload(const std::string& pidText) {
    char* end = nullptr;
    const long pid = std::strtol(pidText.c_str(), &end, 10);
    if (pidText.empty() || *end != '\0' || pid < 1)
        return usageError("--reload needs the daemon's process id, not '" + pidText + "'");
    std::string problem;
    const int status = paneld::askReload(static_cast<pid_t>(pid), kReloadAnswerMs, problem);
    if (status != 0) std::fprintf(stderr, "vantorel-paneld: %s\n", problem.c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything opens a descriptor: the line or the socket must never land on 0, 1 or 2.
    if (!cStdStreams::ensureOpen()) return 1;
    cPanelDaemon::Options options;
    options.device = cSerialPort::kDevicePath;
    const char* fromEnvironment = std::getenv(protocol::kSocketVariable);
    options.socket = fromEnvironment != nullptr && *fromEnvironment != '\0'
                         ? fromEnvironment
                         : protocol::kDefaultSocket;
    size_t logBound = cLogWriter::kBoundBytes;
    // The modes that do one thing and exit.
    std::string checkPath;
    std::string reloadPid;
    bool check = false;
    bool reloading = false;
    opterr = 0;
    int option;
    while ((option = getopt_long(argc, argv, "s:hV", kLongOptions, nullptr)) != -1) {
        switch (option) {
            case OPTION_DEVICE:
                options.device = optarg;
                break;
            case OPTION_SOCKET:
                options.socket = optarg;
                break;
            case OPTION_CONFIG:
                options.config = optarg;
                options.configRequired = true;
                break;
            case 's': {
                unsigned long long lines = 0;
                if (!cli::parseInRange(optarg, 1, 16, lines))
                    return usageError(std::string("-s needs 1..16 scan lines, not '") + optarg +
                                      "'");
                options.scanLines = static_cast<int>(lines);
                break;
            }
            case OPTION_IDLE_MS: {
                unsigned long long ms = 0;
                if (!cli::parseInRange(optarg, 1, LLONG_MAX, ms))
                    return usageError(std::string("--idle-ms needs a positive number, not '") +
                                      optarg + "'");
                options.idleMs = static_cast<long long>(ms);
                break;
            }
            case OPTION_LOG_BOUND: {
                char* end = nullptr;
                const long long bytes = std::strtoll(optarg, &end, 10);
                if (*optarg == '\0' || *end != '\0' || bytes < 1)
                    return usageError(std::string("--log-bound-bytes needs a positive number, "
                                                  "not '") +
                                      optarg + "'");
                logBound = static_cast<size_t>(bytes);
                break;
            }
            case OPTION_CHECK_CONFIG:
                checkPath = optarg;
                check = true;
                break;
            case OPTION_RELOAD:
                reloadPid = optarg;
                reloading = true;
                break;
            case 'h':
                printUsage();
                return 0;
            case 'V':
                std::puts("vantorel-paneld " VANTOREL_VERSION);
                return 0;
            default:
                return usageError(std::string("unknown option or missing argument '") +
                                  argv[optind - 1] + "'");
        }
    }
    if (optind < argc) return usageError(std::string("unexpected '") + argv[optind] + "'");
    if (check && reloading) return usageError("--check-config and --reload are two jobs, not one");
    if (check && checkPath.empty()) return usageError("--check-config needs a path");
    if (check) return paneld::checkConfig(checkPath);
    if (reloading) return reload(reloadPid);
    if (options.device.empty()) return usageError("--device needs a path");

    // Levels 0..3: the handshake's lines, what the daemon does, and what fails.
    cLog::getInstance()->setLogLevel(cLog::LOG_ERROR);
    // Outlives the daemon, whose receive thread may log until it is joined.
    cDaemonLog log(logBound);
    options.log = &log;
    cPanelDaemon daemon(options);
    return daemon.run();
}
