#pragma once

// When a daemon asks again a sub-CPU that did not answer the bring-up's version requests (a
// sub-CPU that starts late): one request after a pause that doubles from 1 s up to 30 s, for
// as long as it does not answer. Pure schedule, as timers of the loop: the caller sends the
// request and looks the version up; a version that arrives meanwhile is taken at once.
class cLateHandshake {
  public:
    static constexpr long long kFirstPauseMs = 1000;
    static constexpr long long kLongestPauseMs = 30000;

    // The bring-up's round ended at nowMs without an answer.
    void start(long long nowMs);
    void stop();
    // Whether a request is due at nowMs (then the next one is scheduled).
    bool due(long long nowMs);

    bool running() const { return nextMs >= 0; }
    // When due() has something to say next; -1 when it has not.
    long long dueMs() const { return nextMs; }
    // The pause before the next request.
    long long pauseMs() const { return pause; }

  private:
    long long nextMs = -1;
    long long pause = kFirstPauseMs;
};
