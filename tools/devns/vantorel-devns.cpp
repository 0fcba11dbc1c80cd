// Runs a command in a private /dev, so that a simulated sub-CPU can put its pseudo-terminal
// at the product's fixed device path without touching the host's /dev.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "tools/devns/PrivateDev.h"

int main(int argc, char** argv) {
    int first = 1;
    if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
    if (first >= argc || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fprintf(first >= argc ? stderr : stdout,
                     "usage: vantorel-devns [--] COMMAND [ARG...]\n"
                     "Runs COMMAND as root in a private mount namespace with a fresh /dev\n"
                     "(own devpts instance); nothing is changed in the host's /dev.\n");
        return first >= argc ? 2 : 0;
    }
    std::string error = devns::enterPrivateDev();
    if (!error.empty()) {
        std::fprintf(stderr, "vantorel-devns: %s\n", error.c_str());
        return 125;
    }
    execvp(argv[first], argv + first);
    std::fprintf(stderr, "vantorel-devns: %s: %s\n", argv[first], std::strerror(errno));
    return 127;
}
