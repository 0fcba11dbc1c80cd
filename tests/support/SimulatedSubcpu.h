#pragma once

#include <string>
#include <vector>

#include "tests/support/Process.h"

namespace testenv {

// The simulated sub-CPU, started as its own process with its pseudo-terminal at the product's
// device path and a log of every packet it receives and sends.
class SimulatedSubcpu {
  public:
    SimulatedSubcpu();
    ~SimulatedSubcpu();
    SimulatedSubcpu(const SimulatedSubcpu&) = delete;
    SimulatedSubcpu& operator=(const SimulatedSubcpu&) = delete;

    // Starts it with these options and waits until its device is in place. Empty on success.
    std::string start(const std::vector<std::string>& options = {});
    // The same, and lets it answer as the separate processor it stands for, at a real-time
    // priority (below the host's receive thread): a loaded test machine must not hold its
    // replies back past the host's 50 ms waits when that is not what a test is about.
    std::string startBoardLike(const std::vector<std::string>& options = {});
    // The packets it received ("A0 20 00 01"), in order.
    std::vector<std::string> received() const;
    // The received packets once there are at least count of them (waits up to two seconds).
    std::vector<std::string> receivedAtLeast(size_t count) const;
    // The packets it sent, in order.
    std::vector<std::string> sent() const;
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
// The packets with repeated version requests counted once: how many a handshake needs depends
// on how soon the replies come, on a loaded machine too.
std::vector<std::string> oneVersionRequest(std::vector<std::string> packets);

}  // namespace testenv
