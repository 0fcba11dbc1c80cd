// Runs a command in a private /dev, so that a simulated sub-CPU can put its pseudo-terminal
// at the product's fixed device path without touching the host's /dev; or runs it in the
// private /dev of a process already there, so that a second shell sees the same device.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/cStdStreams.h"

#include "tools/devns/PrivateDev.h"

namespace {

const char kUsage[] =
    "usage: vantorel-devns [--] COMMAND [ARG...]\n"
    "       vantorel-devns --join PID|SOCKET COMMAND [ARG...]\n"
    "Runs COMMAND in a private mount namespace with a fresh /dev (own devpts instance);\n"
    "nothing is changed in the host's /dev. As root it is root's namespace; as another\n"
    "user it first enters a user namespace in which that user is root (where the kernel\n"
    "allows it), with the host's /dev/null and the like bound into the new /dev.\n"
    "--join runs COMMAND in the private /dev of process PID, or of the process that\n"
    "listens on the Unix socket SOCKET (a simulator's --control socket, say).\n";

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

// PID as digits only, or the listener of the socket at that path.
pid_t targetOf(const char* text, std::string& error) {
    const std::string word = text;
    if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos) {
        const long pid = std::strtol(text, nullptr, 10);
        if (pid > 0 && pid <= 0x3FFFFFFF) return static_cast<pid_t>(pid);
        error = word + ": not a process id";
        return -1;
    }
    return listenerOf(text, error);
}

}  // namespace

int main(int argc, char** argv) {
    if (!cStdStreams::ensureOpen()) return 125;
    int first = 1;
    pid_t join = 0;
    std::string error;
    if (first < argc &&
        (std::strcmp(argv[first], "--help") == 0 || std::strcmp(argv[first], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (first < argc && std::strcmp(argv[first], "--join") == 0) {
        if (first + 1 >= argc) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        join = targetOf(argv[first + 1], error);
        first += 2;
    } else if (first < argc && std::strcmp(argv[first], "--") == 0) {
        ++first;
    }
    if (first >= argc) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (error.empty())
        error = join != 0 ? devns::joinPrivateDev(join) : devns::enterPrivateDev(true);
    if (!error.empty()) {
        std::fprintf(stderr, "vantorel-devns: %s\n", error.c_str());
        return 125;
    }
    execvp(argv[first], argv + first);
    std::fprintf(stderr, "vantorel-devns: %s: %s\n", argv[first], std::strerror(errno));
    return 127;
}
