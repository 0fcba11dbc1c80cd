// Runs a command in a private /dev, so that a simulated sub-CPU can put its pseudo-terminal
// at the product's fixed device path without touching the host's /dev; or runs it in the
// private /dev of a process already there, so that a second shell sees the same device.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/cStdStreams.h"

#include "base/Numbers.h"
#include "devns/PrivateDev.h"

namespace {

// Exit statuses of its own; otherwise it becomes COMMAND and ends with its status.
constexpr int kStatusUsage = 2;
constexpr int kStatusNoPrivateDev = 125;
constexpr int kStatusCannotRun = 127;

const char kUsage[] =
    "usage: vantorel-devns [-j PID|SOCKET] [--] COMMAND [ARG...]\n"
    "       vantorel-devns -h | --help | -V | --version\n"
    "Runs COMMAND in a private mount namespace with a fresh /dev (own devpts instance);\n"
    "nothing is changed in the host's /dev. As root it is root's namespace; as another\n"
    "user it first enters a user namespace in which that user is root (where the kernel\n"
    "allows it), with the host's /dev/null and the like bound into the new /dev.\n"
    "\n"
    "  -j, --join PID|SOCKET  run COMMAND in the private /dev of process PID (decimal or\n"
    "                         0x hexadecimal), or of the process that listens on the Unix\n"
    "                         socket SOCKET (a simulator's --control socket, say)\n"
    "  -h, --help             show this text and exit\n"
    "  -V, --version          show the version and exit\n"
    "\n"
    "Options end at COMMAND: what follows it is COMMAND's own (vantorel-devns prog --help).\n";

const option kLongOptions[] = {
    {"join", required_argument, nullptr, 'j'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The process listening on a Unix socket, as the kernel saw it when it started to listen.
pid_t listenerOf(const char* path, std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof(address.sun_path)) {
        error = std::string(path) + ": path too long";
        return -1;
    }
    std::strcpy(address.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        error = std::string(path) + ": " + std::strerror(errno);
        peer.pid = -1;
    }
    if (fd >= 0) close(fd);
    return peer.pid;
}

// PID as a number (decimal or 0x hexadecimal), or the listener of the socket at that path.
pid_t targetOf(const char* text, std::string& error) {
    const std::string word = text;
    unsigned long long pid = 0;
    bool negative = false;
    if (cli::parseInteger(word, false, pid, negative)) {
        if (pid > 0 && pid <= 0x3FFFFFFF) return static_cast<pid_t>(pid);
        error = word + ": not a process id";
        return -1;
    }
    return listenerOf(text, error);
}

// One line on standard error, then the usage status.
int usageError(const std::string& what) {
    std::fprintf(stderr, "vantorel-devns: %s (see --help)\n", what.c_str());
    return kStatusUsage;
}

std::string badOption(char** argv) {
    if (optopt == 'j') return "--join needs a PID or a SOCKET";
    if (optopt == 'h' || optopt == 'V')
        return std::string("--") + (optopt == 'h' ? "help" : "version") + " takes no value";
    if (optopt > 0) return std::string("unknown option -") + static_cast<char>(optopt);
    return std::string("unknown or ambiguous option '") + argv[optind - 1] + "'";
}

}  // namespace

int main(int argc, char** argv) {
    if (!cStdStreams::ensureOpen()) return kStatusNoPrivateDev;
    const char* join = nullptr;
    opterr = 0;  // our own messages, one line each
    // '+': the options end at COMMAND, whose own options are not ours.
    for (int c; (c = getopt_long(argc, argv, "+:j:hV", kLongOptions, nullptr)) != -1;) {
        switch (c) {
            case 'j':
                join = optarg;
                break;
            case 'h':
                std::fputs(kUsage, stdout);
                return std::fflush(stdout) == 0 ? 0 : 1;
            case 'V':
                std::puts("vantorel-devns " VANTOREL_VERSION);
                return std::fflush(stdout) == 0 ? 0 : 1;
            case ':':
            default:
                return usageError(c == ':' ? "--join needs a PID or a SOCKET" : badOption(argv));
        }
    }
    if (optind >= argc) return usageError("no command given");
    std::string error;
    const pid_t target = join ? targetOf(join, error) : 0;
    if (error.empty()) error = join ? devns::joinPrivateDev(target) : devns::enterPrivateDev(true);
    if (!error.empty()) {
        std::fprintf(stderr, "vantorel-devns: %s\n", error.c_str());
        return kStatusNoPrivateDev;
    }
    execvp(argv[optind], argv + optind);
    std::fprintf(stderr, "vantorel-devns: %s: %s\n", argv[optind], std::strerror(errno));
    return kStatusCannotRun;
}
