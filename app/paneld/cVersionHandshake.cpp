#include "app/paneld/cVersionHandshake.h"

#include <algorithm>

void cVersionHandshake::start(long long nowMs) {
    phase = PHASE_FIRST_ROUND;
    attempts = 1;
    pause = kFirstPauseMs;
    nextMs = nowMs + kAttemptWaitMs;
}

void cVersionHandshake::stop() {
    phase = PHASE_IDLE;
    nextMs = -1;
}

cVersionHandshake::eStep cVersionHandshake::due(long long nowMs, bool answered) {
    // As the tool's handshake: the version is looked for at the end of a wait, not sooner.
    if (!running() || nowMs < nextMs) return STEP_NONE;
    if (answered) {
        stop();
        return STEP_ANSWERED;
    }
    if (phase == PHASE_FIRST_ROUND) {
        if (attempts < kFirstRoundAttempts) {
            ++attempts;
            nextMs = nowMs + kAttemptWaitMs;
            return STEP_ASK;
        }
        phase = PHASE_LATE;
        nextMs = nowMs + pause;
        return STEP_ROUND_OVER;
    }
    pause = std::min(pause * 2, kLongestPauseMs);
    nextMs = nowMs + pause;
    return STEP_ASK;
}
