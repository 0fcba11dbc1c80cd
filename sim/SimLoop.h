#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devns/PrivateDev.h"
#include "sim/CaptureReplay.h"
#include "sim/ControlSocket.h"
#include "sim/LinePacer.h"
#include "sim/LineReader.h"
#include "sim/PacketFramer.h"
#include "sim/PacketLog.h"
#include "sim/Scenario.h"
#include "sim/SignalPipe.h"
#include "sim/SimCapture.h"
#include "sim/SimLink.h"
#include "sim/SimOptions.h"
#include "sim/Simulator.h"

namespace sim {

// The simulator's only thread: one poll over the pty master, the signal pipe, the command
// inputs (standard input, the control socket), with a timeout computed from the next thing
// due, so an idle simulator costs no CPU.
class SimLoop : public SimLink {
  public:
    using Clock = std::chrono::steady_clock;

    // The replay plays only with options.replayPath.
    SimLoop(const SimOptions& settings, Scenario script, CaptureReplay replay = CaptureReplay());

    // Opens the pty (and the link, the log, the capture and the control socket). Empty on
    // success, else the reason.
    std::string setUp();
    const std::string& slavePath() const { return pty.slavePath(); }
    // Serves until an exit (option or command), SIGTERM/SIGINT or a failure of the line;
    // returns the exit status.
    int run();

    void send(const std::vector<uint8_t>& noise, const Packet& packet) override;
    void sendRaw(const std::vector<uint8_t>& bytes) override;
    void hangUp() override;
    void quit() override { quitting = true; }
    void note(const char* what) override;

  private:
    // Queued bytes that are logged once their last byte is on the line.
    struct Unlogged {
        uint64_t end;  // position after the last byte, counted over everything ever queued
        const char* kind;
        std::vector<uint8_t> bytes;
    };

    bool lineOpen() const { return pty.master() >= 0; }
    // Bytes not yet handed to the pty.
    bool backlogged() const { return sent < output.size(); }
    // The host is not keeping up: the pty is full, or (at line rate) more is queued than
    // the wire takes in a moment.
    bool lineBusy() const;
    std::optional<Clock::time_point> nextDeadline(Clock::time_point now) const;
    std::vector<pollfd> pollSet() const;
    void serve(const std::vector<pollfd>& fds);

    void readHost();
    void readHostPaced(Clock::time_point now);
    void takeFromHost(const uint8_t* bytes, size_t count);
    void flushOutput(Clock::time_point now);
    void queue(const char* kind, const uint8_t* bytes, size_t count);
    void logUpTo(uint64_t end);
    std::string openCapture();

    void readCommands();
    std::string answer(const LineReader::Line& line);
    std::string carryOut(const Command& command);
    void fail(const std::string& what);

    const SimOptions& options;
    const Clock::time_point start;
    SignalPipe signals;
    devns::Pty pty;
    PacketLog log;
    std::unique_ptr<SimCapture> capture;  // with --capture
    PacketFramer framer;
    std::vector<uint8_t> stray;  // the framer's dropped bytes of the last push
    CaptureReplay replay;
    Simulator simulator;
    Scenario scenario;
    Scenario::Run runStep;
    ControlSocket control;
    LineReader stdinReader;
    bool readingStdin = true;

    // Written whenever the master takes bytes; never dropped before a hang-up.
    std::vector<uint8_t> output;
    size_t sent = 0;
    std::deque<Unlogged> unlogged;
    uint64_t queuedTotal = 0;
    uint64_t writtenTotal = 0;

    LinePacer rxPacer;
    std::optional<Clock::time_point> rxDrySince;  // at line rate: nothing was left to take
    LinePacer txPacer;
    bool txBlocked = false;  // at line rate: the pty was full, wait until it takes bytes

    bool quitting = false;
    int exitStatus = 0;
};

}  // namespace sim
