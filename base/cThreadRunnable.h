#pragma once

// Anything that has a thread body.
class cThreadRunnable {
  public:
    cThreadRunnable() = default;
    virtual ~cThreadRunnable() = default;

    // The thread body. Its result becomes the thread's exit value.
    virtual int runLoop() = 0;
};
