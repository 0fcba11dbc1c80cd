#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

// One line per packet, written at once so that a test reading the file while the simulator
// runs sees every line that happened before: "<seconds since start> <kind> XX XX XX XX",
// and with decoding "...XX XX  <message and fields>".
// Kinds: rx (from the host), rx stray (one byte from the host that belongs to no packet: a
// data byte outside one, or a byte of one cut short by a status byte), tx (to the host),
// noise (bytes put before a reply, any number of them), raw (bytes of a raw command), and
// without bytes hangup and what happens to the sub-CPU itself (reset, replay-line-down,
// replay-line-up).
class PacketLog {
  public:
    using Clock = std::chrono::steady_clock;

    explicit PacketLog(Clock::time_point startedAt) : start(startedAt) {}
    // Each rx and tx line also names its message and fields, after the bytes.
    void decodeMessages() { decode = true; }
    ~PacketLog();
    PacketLog(const PacketLog&) = delete;
    PacketLog& operator=(const PacketLog&) = delete;

    // Creates or truncates path. Empty on success, else the reason.
    std::string open(const std::string& path);
    // Does nothing while no file is open. The line's time is at, or now.
    void write(const char* kind, const uint8_t* bytes, size_t count) {
        write(kind, bytes, count, Clock::now());
    }
    void write(const char* kind, const uint8_t* bytes, size_t count, Clock::time_point at);

  private:
    Clock::time_point start;
    int fd = -1;
    bool decode = false;
};

}  // namespace sim
