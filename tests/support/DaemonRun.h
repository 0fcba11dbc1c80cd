#pragma once

#include <string>
#include <vector>

#include "tests/support/Process.h"

// vantorel-paneld as a test runs it: on the device path of the test's private /dev (the
// simulator is the test's to start), serving on a socket in a directory of the test's own.
namespace testenv {

class DaemonRun {
  public:
    DaemonRun();
    // Stops the daemon (SIGTERM, then SIGKILL after a bound) and removes the directory.
    ~DaemonRun();
    DaemonRun(const DaemonRun&) = delete;
    DaemonRun& operator=(const DaemonRun&) = delete;

    // Starts it with these options besides --socket and waits until it serves. Empty on
    // success, else why not (with what it logged).
    std::string start(const std::vector<std::string>& options = {});
    // SIGTERM and the end; how it ended.
    ProcessResult stop();

    const std::string& socket() const { return socket_; }
    Process& process() { return process_; }
    // A size line of /proc/PID/status ("VmRSS", "VmHWM") in KiB; -1 when there is none.
    long statusKiB(const std::string& key) const;

  private:
    std::string dir;
    std::string socket_;
    Process process_;
    bool running = false;
};

}  // namespace testenv
