#include "tests/support/DaemonRun.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/TestEnv.h"

namespace testenv {

namespace {

// Start-up and end take far less; the bound is for a loaded or emulated run.
constexpr int kBoundMs = 20000;

}  // namespace

DaemonRun::DaemonRun() {
    char path[] = "/tmp/vantorel-paneld-XXXXXX";
    if (mkdtemp(path) != nullptr) dir = path;
    // Other users connect in access tests: the directory lets them through to the socket,
    // whose own mode and group decide.
    chmod(dir.c_str(), 0755);
    socket_ = dir + "/run/panel.sock";
}

DaemonRun::~DaemonRun() {
    stop();
    unlink(socket_.c_str());
    // A power-off request it stored beside the socket.
    unlink((socket_ + ".poweroff").c_str());
    rmdir((dir + "/run").c_str());
    rmdir(dir.c_str());
}

std::string DaemonRun::start(const std::vector<std::string>& options) {
    if (dir.empty()) return "no directory for the socket";
    std::vector<std::string> argv = {programPath("vantorel-paneld"), "--socket", socket_};
    argv.insert(argv.end(), options.begin(), options.end());
    std::string error = process_.start(argv);
    if (!error.empty()) return error;
    running = true;
    const bool serving = eventually(
        [&] {
            return process_.stderrText().find("serving on") != std::string::npos ||
                   process_.hasEnded();
        },
        kBoundMs);
    if (!serving || process_.hasEnded())
        return "the daemon did not serve: " + process_.stderrText();
    return {};
}

ProcessResult DaemonRun::stop() {
    if (!running) return {};
    running = false;
    process_.signal(SIGTERM);
    return process_.wait(kBoundMs);
}

long DaemonRun::statusKiB(const std::string& key) const {
    std::ifstream status("/proc/" + std::to_string(process_.pid()) + "/status");
    const std::string prefix = key + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::atol(line.c_str() + prefix.size());
    }
    return -1;
}

}  // namespace testenv
