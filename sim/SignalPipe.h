#pragma once

#include <string>

namespace sim {

// Turns SIGTERM and SIGINT into a readable descriptor, so that the poll loop ends cleanly
// (and the link is removed) instead of dying inside a handler.
class SignalPipe {
  public:
    SignalPipe() = default;
    // Puts the default handling back.
    ~SignalPipe();
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    // Empty on success, else the reason.
    std::string setUp();
    // Readable once one of the signals has arrived.
    int fd() const { return readFd; }

  private:
    int readFd = -1;
    int writeFd = -1;
    bool installed = false;
};

}  // namespace sim
