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
};

extern cCurTime gTime;
