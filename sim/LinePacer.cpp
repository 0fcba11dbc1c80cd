#include "sim/LinePacer.h"

#include <algorithm>

namespace sim {

namespace {

using std::chrono::nanoseconds;

constexpr uint64_t kNsPerSecond = 1000000000;
// Past this many bytes the stretch starts afresh at the last one, so that the arithmetic
// below never overflows; the pace is unchanged.
constexpr uint64_t kRebaseAfter = 1u << 20;
// Looking later than this (a stopped process) allows the same as looking now: plenty.
constexpr nanoseconds kMaxElapsed = std::chrono::hours(1);

}  // namespace

void LinePacer::begin(Clock::time_point now) {
    if (inStretch) return;
    inStretch = true;
    start = std::max(now, wireFreeAt);
    taken = 0;
}

size_t LinePacer::allowance(Clock::time_point now) const {
    if (!inStretch || now < start) return 0;
    const auto elapsed = static_cast<uint64_t>(
        std::min(std::chrono::duration_cast<nanoseconds>(now - start), kMaxElapsed).count());
    // elapsed / byte time, where a byte time is kBitsPerByte / kBitsPerSecond seconds.
    const uint64_t crossed = elapsed * kBitsPerSecond / (kBitsPerByte * kNsPerSecond);
    return crossed > taken ? static_cast<size_t>(crossed - taken) : 0;
}

void LinePacer::took(size_t count) {
    taken += count;
    if (taken >= kRebaseAfter) {
        start = crossedAt(taken);
        taken = 0;
    }
}

void LinePacer::end() {
    if (!inStretch) return;
    inStretch = false;
    wireFreeAt = crossedAt(taken);
}

LinePacer::Clock::time_point LinePacer::crossedAt(uint64_t bytes) const {
    // Rounded up, so that a byte never counts as crossed before its time.
    const uint64_t ns = (bytes * kBitsPerByte * kNsPerSecond + kBitsPerSecond - 1) / kBitsPerSecond;
    return start + nanoseconds(ns);
}

}  // namespace sim
