#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace sim {

// One direction of a UART at 115200 bit/s, 8N1: every byte takes ten bit times (start bit,
// eight data bits, stop bit), so at most 11,520 bytes a second cross the wire. A stretch
// begins when bytes start to wait; byte k of it has crossed k byte times later, and not
// before, however late the caller looks.
class LinePacer {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr uint64_t kBitsPerSecond = 115200;
    static constexpr uint64_t kBitsPerByte = 10;
    static constexpr uint64_t kBytesPerSecond = kBitsPerSecond / kBitsPerByte;

    bool active() const { return inStretch; }
    // Bytes are waiting from now on; nothing changes while a stretch goes on. A new stretch
    // never starts before the last byte of the previous one has crossed.
    void begin(Clock::time_point now);
    // How many more bytes have crossed by now.
    size_t allowance(Clock::time_point now) const;
    // That many of them were taken.
    void took(size_t count);
    // Nothing is waiting any more.
    void end();
    // When the next byte will have crossed (only during a stretch).
    Clock::time_point nextByteAt() const { return crossedAt(taken + 1); }

  private:
    Clock::time_point crossedAt(uint64_t bytes) const;

    bool inStretch = false;
    Clock::time_point start;
    uint64_t taken = 0;  // bytes taken since start
    Clock::time_point wireFreeAt;
};

}  // namespace sim
