#pragma once

// Process-wide clocks, each counted from its own first call: wall time in milliseconds and
// the process's user and system CPU time in milliseconds. The first call of a clock fixes
// its base and must not overlap another call of the same clock.
class cCurTime {
  public:
    virtual ~cCurTime() = default;

    static int getCurrentTime();
    static int getCurrentTimeMicroSec();
    static int getUserCpuTime();
    static int getSystemCpuTime();
    // Milliseconds on the monotonic clock, for deadlines: a change of the wall time does not
    // move it. Its zero is arbitrary; only differences mean anything.
    static long long getMonotonicMs();
};

extern cCurTime gTime;
