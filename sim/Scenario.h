#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/Command.h"
#include "sim/SimProtocol.h"

namespace sim {

// A session described once and replayed: timed steps in the command language, read from a
// file before the simulator starts.
//
//   # a comment, to the end of the line
//   at 300 ms: switch 5 on event     a command, 300 ms after the simulator started
//   at 1.5 s: encoder 0 1            times may have a fraction
//   wait scan                        until the host starts the switch scan (A0 01 00 01)
//   at 100 ms: poweroff              100 ms after that
//
// "wait version" waits for a version request, "wait rx XX" for any packet from the host
// with status byte XX. The times of the steps after a wait count from the moment the
// awaited packet arrived; they must not go backwards between two waits.
class Scenario {
  public:
    using Clock = std::chrono::steady_clock;
    // Carries out one command; empty, or why it could not be done.
    using Run = std::function<std::string(const Command&)>;

    // Reads and checks the whole file. Empty on success, else "FILE line N: what".
    std::string load(const std::string& path);

    void start(Clock::time_point now) { anchor = now; }
    // Runs the steps that have fallen due.
    void tick(Clock::time_point now, const Run& run);
    // A packet from the host, before the simulator answers it: it may end a wait, and the
    // steps due at once after that run before the answer.
    void onPacket(const Packet& packet, Clock::time_point now, const Run& run);
    // When the next step is due; nullopt while waiting for a packet, or when all is done.
    std::optional<Clock::time_point> nextDeadline() const;

  private:
    struct Step {
        int line = 0;
        bool isWait = false;
        Duration at{0};  // after the anchor
        Command command;
        uint8_t awaitedCode = 0;
        bool awaitsScanStart = false;
    };

    static std::string parseStep(const std::string& text, Step& step);
    bool matches(const Step& wait, const Packet& packet) const;

    std::vector<Step> steps;
    size_t next = 0;
    Clock::time_point anchor;
};

}  // namespace sim
