#pragma once

namespace panelctl {

// SIGINT and SIGTERM for a subcommand that ends cleanly on them (the monitor). While the link
// comes up (the wait for a line another program holds, the handshake) nothing has been shown
// yet and nothing waits that could be told, so a signal ends the process at once with the
// status given; once the caller takes over, it makes fd() readable instead, for a poll(2)
// beside the caller's other descriptors, and the caller ends in its own time.
//
// One object at a time; the dispositions go back to the defaults when it goes.
class cEndSignals {
  public:
    explicit cEndSignals(int statusUntilTakeOver);
    virtual ~cEndSignals();

    cEndSignals(const cEndSignals&) = delete;
    cEndSignals& operator=(const cEndSignals&) = delete;

    // Whether the handlers are in place; false (errno set) when the pipe could not be made.
    bool isReady() const { return readFd >= 0; }
    // From now on a signal is the caller's to act on.
    void takeOver();
    // Readable once a signal came after takeOver().
    int fd() const { return readFd; }

  private:
    int readFd = -1;
};

}  // namespace panelctl
