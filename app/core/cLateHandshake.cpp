#include "app/core/cLateHandshake.h"

#include <algorithm>

void cLateHandshake::start(long long nowMs) {
    pause = kFirstPauseMs;
    nextMs = nowMs + pause;
}

void cLateHandshake::stop() { nextMs = -1; }

bool cLateHandshake::due(long long nowMs) {
    if (!running() || nowMs < nextMs) return false;
    pause = std::min(pause * 2, kLongestPauseMs);
    nextMs = nowMs + pause;
    return true;
}
