#pragma once

#include <string>
#include <vector>

#include "tests/support/Process.h"

namespace testenv {

// One line of the simulator's log: "0.123456 tx C2 00 03 01".
struct SimLogLine {
    double seconds = 0;  // since the simulator started
    std::string kind;    // rx, tx, noise, raw, hangup
    std::string bytes;   // "C2 00 03 01"; for --decode, the decoded text follows
};
std::vector<SimLogLine> readSimLog(const std::string& path);

// The simulated sub-CPU, started as its own process with its pseudo-terminal at the product's
// device path and a log of every packet it receives and sends. It runs at a real-time
// priority above the tool's, as the real sub-CPU is a processor of its own.
class SimulatedSubcpu {
  public:
    SimulatedSubcpu();
    ~SimulatedSubcpu();
    SimulatedSubcpu(const SimulatedSubcpu&) = delete;
    SimulatedSubcpu& operator=(const SimulatedSubcpu&) = delete;

    // Starts it with these options and waits until its device is in place. Empty on success.
    std::string start(const std::vector<std::string>& options = {});
    // The packets it received ("A0 20 00 01"), in order.
    std::vector<std::string> received() const;
    // The received packets once there are at least count of them (waits up to two seconds).
    std::vector<std::string> receivedAtLeast(size_t count) const;
    // The packets it sent, in order.
    std::vector<std::string> sent() const;
    // Its whole log so far.
    std::vector<SimLogLine> log() const { return readSimLog(logPath_); }
    // Sends one command line (no line end) on its standard input and returns its answer,
    // "ok" or "error: ...", or an empty string when none came within five seconds.
    std::string command(const std::string& line);
    // Stops it (SIGTERM) and returns how it ended.
    ProcessResult stop();
    Process& process() { return process_; }

  private:
    std::vector<std::string> logged(const std::string& direction) const;

    std::string logPath_;
    Process process_;
    bool running_ = false;
    size_t answers_ = 0;  // answer lines taken so far; the ready line comes before them
};


// Packets named by text, for comparisons with the simulator's log.
std::vector<std::string> repeat(const std::string& packet, int times);

}  // namespace testenv
