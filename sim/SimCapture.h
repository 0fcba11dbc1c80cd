#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/capture/CaptureHeader.h"
#include "app/capture/cCaptureWriter.h"

#include "sim/PacketFramer.h"
#include "sim/SimProtocol.h"

namespace sim {

// The line as a capture, vantorel-panel.capture(5): the host's packets and stray bytes as
// the simulator framed them, and what the simulator put on the line framed as the host's
// receive path frames it (packets, stray bytes, cut packets), each when it crossed. Written
// at once, a record at a time, so that a reader sees every record that happened before.
class SimCapture {
  public:
    using Clock = std::chrono::steady_clock;

    SimCapture(Clock::time_point startedAt, const capture::CaptureHeader& header);
    ~SimCapture();
    SimCapture(const SimCapture&) = delete;
    SimCapture& operator=(const SimCapture&) = delete;

    // Creates or truncates path and writes the header. Empty on success, else the reason.
    std::string open(const std::string& path);

    void fromHost(const Packet& packet, Clock::time_point at);
    // Bytes the simulator's framing dropped: a data byte outside a packet, or the start of
    // one that a status byte cut short.
    void droppedFromHost(const std::vector<uint8_t>& bytes, bool cut, Clock::time_point at);
    // Bytes handed to the line, in order, whatever their framing.
    void toHost(const uint8_t* bytes, size_t count, Clock::time_point at);
    void hangUp(Clock::time_point at);
    void note(const std::string& text, Clock::time_point at);

  private:
    uint64_t since(Clock::time_point at) const;
    void flush();

    Clock::time_point start;
    cCaptureWriter writer;
    PacketFramer hostsView;  // of the bytes to the host
    std::vector<uint8_t> dropped;
    int fd = -1;
};

}  // namespace sim
