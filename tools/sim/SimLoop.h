#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/devns/PrivateDev.h"
#include "tools/sim/PacketFramer.h"
#include "tools/sim/PacketLog.h"
#include "tools/sim/SignalPipe.h"
#include "tools/sim/SimLink.h"
#include "tools/sim/SimOptions.h"
#include "tools/sim/Simulator.h"

namespace sim {

// The simulator's only thread: one poll() over the pty master and the signal pipe, with a
// timeout computed from the next thing due, so an idle simulator costs no CPU.
class SimLoop : public SimLink {
  public:
    using Clock = std::chrono::steady_clock;

    explicit SimLoop(const SimOptions& settings);

    // Opens the pty (and the link and the log). Empty on success, else the reason.
    std::string setUp();
    const std::string& slavePath() const { return pty.slavePath(); }
    // Serves until --exit-after, SIGTERM/SIGINT or a failure of the line; the exit status.
    int run();

    void send(const std::vector<uint8_t>& noise, const Packet& packet) override;
    void hangUp() override;
    void quit() override { quitting = true; }

  private:
    bool lineOpen() const { return pty.master() >= 0; }
    // Bytes the host has not taken yet: the pty is full.
    bool backlogged() const { return sent < output.size(); }
    int pollTimeoutMs() const;
    void readHost();
    void flushOutput();
    void fail(const std::string& what);

    const SimOptions& options;
    const Clock::time_point start;
    SignalPipe signals;
    devns::Pty pty;
    PacketLog log;
    PacketFramer framer;
    Simulator simulator;
    // Written whenever the master takes bytes; never dropped before a hang-up.
    std::vector<uint8_t> output;
    size_t sent = 0;
    bool quitting = false;
    int exitStatus = 0;
};

}  // namespace sim
