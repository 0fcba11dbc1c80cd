#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/PanelState.h"
#include "sim/SimProtocol.h"

namespace sim {

// The sub-CPU's side of a capture (vantorel-panel.capture(5)), played again: what it sent of
// its own accord at its times, and what it answered to the host's requests, for the same
// requests in the same order.
//
// A reply in the capture belongs to a request before it that it answers (the same code less
// 0x10, the same row and column, line or channel). The sub-CPU answers in order, but it may
// have dropped requests (silent, reset, a request lost in noise): of the matchings in order
// that answer as many requests as any, the replay takes the one whose longest wait from a
// request to its reply is the shortest, so that a late sub-CPU answers its last requests and
// one that answers late still answers each in turn. The noise right before a reply (stray
// bytes, cut packets, packets the host takes for nothing) goes with it, so that it reaches
// the host before the reply as it did, and a cut packet is cut by what cut it then. The live host's
// Nth request of a kind gets what the capture's Nth got: that reply, as long after the request as
// it came then, or nothing. Beyond the capture's requests the replay has no word, and the simulator
// answers.
//
// The timeline begins at the host's first packet, which stands for the capture's first
// packet from the host; the records before that one are due at once. A line that went down
// and came up again is a silence from the one to the other; the last time the line went down
// for good is the simulator's hang-up, unless the replay loops.
class CaptureReplay {
  public:
    using Clock = std::chrono::steady_clock;

    // What the capture answered to a request.
    struct Answer {
        bool known = false;    // false: the capture has no word on it
        bool replied = false;  // false: the capture's request got no reply
        std::vector<uint8_t> noise;
        Packet reply{};
        Duration delay{0};
    };
    // Something due on the timeline.
    struct Item {
        enum Kind { Packet, Bytes, SilenceOn, SilenceOff, HangUp } kind = Packet;
        sim::Packet packet{};
        std::vector<uint8_t> bytes;  // stray bytes and cut packets, as they came
        uint64_t time = 0;           // the capture's time
        size_t record = 0;           // its place among the capture's records
        Duration at{0};              // after the timeline's origin, before the speed applies
    };

    // Reads the whole capture. Empty on success, else "FILE:LINE: reason".
    std::string load(const std::string& path, bool loop);
    void setSpeed(double factor) { speed = factor; }

    // The timeline starts at the simulator's start when the capture has no packet of the
    // host, else at the host's first packet.
    void start(Clock::time_point simulatorStart);
    void hostPacket(Clock::time_point now);
    // What the capture answered to the next request like this one, delay scaled.
    Answer answerTo(const sim::Packet& request);
    // The items due by now, in order.
    std::vector<Item> due(Clock::time_point now);
    // When the next item is due; nullopt while waiting for the host, or when all is done.
    std::optional<Clock::time_point> nextDeadline() const;

  private:
    // The capture's requests of one kind, and the replies that may answer them, in order.
    struct Exchange {
        std::vector<uint64_t> requests;  // their times; their answers are answers[key] in order
        std::vector<Item> replies;
        std::vector<std::vector<Item>> noise;  // before each reply
    };

    Clock::time_point dueAt(const Item& item) const;
    Duration scaled(Duration duration) const;
    Duration period() const;

    // Loading.
    void takeRequest(const sim::Packet& request, uint64_t time);
    void takeSubcpuPacket(const Item& item);
    void flushNoise();
    void bindReplies(const sim::Packet& key, Exchange& exchange);
    void finish(uint64_t lastTime);

    double speed = 1;
    bool looping = false;
    std::vector<Item> timeline;
    std::map<sim::Packet, std::vector<Answer>> answers;
    Duration span{0};  // from the origin to the capture's last record
    bool hasHostPacket = false;

    // While loading: the requests and replies of each kind, and the noise since the sub-CPU's
    // last packet.
    std::map<sim::Packet, Exchange> exchanges;
    std::vector<Item> noise;
    uint64_t captureOrigin = 0;  // the capture's time of its first packet from the host

    // While playing.
    std::optional<Clock::time_point> liveOrigin;
    size_t next = 0;
    std::map<sim::Packet, size_t> used;
};

}  // namespace sim
