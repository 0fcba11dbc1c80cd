#pragma once

// When the daemon asks the sub-CPU for its version, as timers of the loop instead of sleeps:
// a first round as the tool's readiness handshake runs it (a request, then a 50 ms wait, up to
// 21 times; the version is looked for at the end of each wait), then, for a sub-CPU that
// starts late, one request after a pause that doubles from 1 s up to 30 s, for as long as it
// does not answer. Pure schedule: the caller sends, logs and looks the version up.
class cVersionHandshake {
  public:
    static constexpr int kFirstRoundAttempts = 21;
    static constexpr long long kAttemptWaitMs = 50;
    static constexpr long long kFirstPauseMs = 1000;
    static constexpr long long kLongestPauseMs = 30000;

    enum eStep {
        STEP_NONE,       // nothing due
        STEP_ANSWERED,   // the version is known: the handshake is over
        STEP_ASK,        // send one version request now
        STEP_ROUND_OVER  // the first round had no answer: go on without one, ask again later
    };

    // A new line: the transmission start and the first request go out now.
    void start(long long nowMs);
    void stop();
    // What to do at nowMs, given whether the version is known by now.
    eStep due(long long nowMs, bool answered);
    // A version that arrived after the first round ends the wait at once.
    bool waitingLate() const { return phase == PHASE_LATE; }
    void answeredLate() { stop(); }

    bool running() const { return phase != PHASE_IDLE; }
    bool inFirstRound() const { return phase == PHASE_FIRST_ROUND; }
    // When due() has something to say next; -1 when it has not.
    long long dueMs() const { return running() ? nextMs : -1; }
    // The pause before the next late request.
    long long pauseMs() const { return pause; }

  private:
    enum ePhase { PHASE_IDLE, PHASE_FIRST_ROUND, PHASE_LATE };

    ePhase phase = PHASE_IDLE;
    int attempts = 0;
    long long nextMs = -1;
    long long pause = kFirstPauseMs;
};
