#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "sim/CaptureReplay.h"
#include "sim/Command.h"
#include "sim/FirmwareState.h"
#include "sim/PanelState.h"
#include "sim/SimLink.h"
#include "sim/SimOptions.h"
#include "sim/SimProtocol.h"

namespace sim {

// The sub-CPU's behaviour, without any I/O: packets from the host and the passing of time
// come in, packets, a hang-up or the end go out through the link.
class Simulator {
  public:
    using Clock = std::chrono::steady_clock;

    // With a replay, the sub-CPU's side of a capture plays (not owned; may be null).
    Simulator(const SimOptions& settings, SimLink& line, Clock::time_point start,
              CaptureReplay* captureReplay = nullptr);

    // A complete packet from the host.
    void receive(const Packet& packet, Clock::time_point now);
    // Carries out a command. Empty on success, else why nothing was done.
    std::string execute(const Command& command);
    // What the host has set up, for the state command.
    std::string stateText() const { return firmware.describe(); }
    // Does what has fallen due by now. While the line is backlogged (the host isn't reading)
    // the event stream waits instead of piling up bytes.
    void tick(Clock::time_point now, bool lineBacklogged);
    // When tick next has work; nullopt when only the host can bring any.
    std::optional<Clock::time_point> nextDeadline(bool lineBacklogged) const;

  private:
    struct PendingReply {
        Clock::time_point due;
        Packet packet;
        std::vector<uint8_t> noise;  // of a replayed reply: the bytes the capture had before it
        bool replayed = false;
    };
    struct TimedAction {
        std::optional<Clock::time_point> at;
        void (Simulator::*run)();
    };

    void onScanControl(const Packet& packet);
    void onVersionRequest(const Packet& request, Clock::time_point now);
    // Replies as the replay's capture did, if it has a word on the request; else own.
    void answer(const Packet& request, const Packet& own, Clock::time_point now);
    bool answerFromReplay(const Packet& request, Clock::time_point now);
    Packet switchReply(const Packet& request) const;
    Packet gpioReply(const Packet& request) const;
    static Packet adReply(uint8_t code, const std::array<uint16_t, kAdChannels>& values,
                          const Packet& request);

    void reply(const Packet& packet, Clock::time_point now);
    void queueReply(PendingReply reply, Clock::time_point now);
    void sendDueReplies(Clock::time_point now);
    void runTimedActions(Clock::time_point now);
    void playReplay(Clock::time_point now);
    // A packet of the replay: it tells the state what the simulator answers from then on.
    void learn(const Packet& packet);

    void startStream();
    void streamEvents(Clock::time_point now, bool lineBacklogged);
    Clock::time_point eventDue(uint64_t n) const;
    void sendSwitchEvent();

    void sendPowerOff();
    void hangUp();
    void reset();
    void quit();
    // Whether the sub-CPU says anything at all now.
    bool speaks() const;
    void emit(const Packet& packet, bool isReply);

    const SimOptions& options;
    SimLink& link;
    PanelState state;
    FirmwareState firmware = FirmwareState::broughtUp();
    CaptureReplay* replay;
    bool replaySilent = false;  // the capture's line is down for a while
    std::deque<PendingReply> pending;
    std::array<TimedAction, 3> timed;
    unsigned versionRequests = 0;
    bool switchScanStarted = false;
    bool hungUp = false;

    // Event n of the stream is due at streamOrigin + n / rate. The origin moves on by whole
    // seconds, so the pace never drifts, and jumps to now after a pause, so a host that
    // stopped reading gets no burst to catch up with.
    bool streaming = false;
    bool streamNeedsOrigin = true;
    Clock::time_point streamOrigin;
    uint64_t streamSent = 0;  // since streamOrigin
    Clock::time_point lastBatch;
    unsigned nextSwitch = 0;
};

}  // namespace sim
