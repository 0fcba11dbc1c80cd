#pragma once

// Sleeps of the calling thread that resume after signals, so the whole span passes.
// Each returns 0, or the errno value of a sleep that failed for another reason.
class cDelay {
  public:
    virtual ~cDelay() = default;

    static int delay(unsigned int seconds);
    static int mdelay(unsigned int milliseconds);
    static int udelay(unsigned int microseconds);
};
