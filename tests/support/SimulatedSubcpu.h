#pragma once

#include <string>
#include <vector>

#include "tests/support/Process.h"
#include "tests/support/TestEnv.h"

namespace testenv {

// One line of the simulator's log: "0.123456 tx C2 00 03 01", or "0.123456 rx stray 28" for
// a byte received outside any packet.
struct SimLogLine {
    double seconds = 0;  // since the simulator started
    std::string kind;    // rx, tx, noise, raw, hangup
    std::string bytes;   // "C2 00 03 01"; for --decode, the decoded text follows

    // Of this kind, with bytes that begin with these: a whole packet ("B2 00 03 00"), only
    // its code ("B2"), or "" for any.
    bool is(const std::string& ofKind, const std::string& startingWith = "") const {
        return kind == ofKind && bytes.compare(0, startingWith.size(), startingWith) == 0;
    }
};
std::vector<SimLogLine> readSimLog(const std::string& path);
// The times of the lines of log that are of this kind and begin with these bytes, in order.
std::vector<double> timesOf(const std::vector<SimLogLine>& log, const std::string& kind,
                            const std::string& bytes = "");

// The simulated sub-CPU, started as its own process with its pseudo-terminal at the product's
// device path and a log of every packet it receives and sends. It runs at a real-time
// priority above the tool's, as the real sub-CPU is a processor of its own.
class SimulatedSubcpu {
  public:
    SimulatedSubcpu();
    ~SimulatedSubcpu();
    SimulatedSubcpu(const SimulatedSubcpu&) = delete;
    SimulatedSubcpu& operator=(const SimulatedSubcpu&) = delete;

    // The next start() puts nothing at the device path: the host then opens the
    // pseudo-terminal by its own name, slave().
    void withoutLink() { link_ = false; }
    bool linked() const { return link_; }
    // Starts it with these options and waits until its device is in place. Empty on success.
    std::string start(const std::vector<std::string>& options = {});
    // The packets it received ("A0 20 00 01"), in order; stray bytes are not among them.
    std::vector<std::string> received() const;
    // The bytes it received outside any packet ("28"), in order.
    std::vector<std::string> strays() const;
    // The received packets once there are at least count of them (waits up to two seconds).
    std::vector<std::string> receivedAtLeast(size_t count) const;
    // The received packets with each run of version requests cut to one, once they are
    // expected (waits up to two seconds): for tests about something other than the handshake,
    // which takes more than one request whenever an answer misses its 50 ms.
    // The received packets with each run of version requests cut to one, once there are at
    // least count of them and they end with tail: the packets of a fence, a run that follows
    // the ones a test is about, show that everything before it has been logged. Waits up to
    // kPanelBoundMs; after that, whatever there is.
    std::vector<std::string> receivedUpToFence(const std::vector<std::string>& tail,
                                               size_t count) const;
    std::vector<std::string> receivedWithOneVersionRequest(
        const std::vector<std::string>& expected) const;
    // The packets it sent, in order.
    std::vector<std::string> sent() const;
    // Its whole log so far, and the file it is in.
    std::vector<SimLogLine> log() const { return readSimLog(logPath_); }
    const std::string& logPath() const { return logPath_; }
    // Its pseudo-terminal's own name, as its ready line gave it ("/dev/pts/3").
    const std::string& slave() const { return slave_; }
    // When it logged each line of this kind ("rx", "tx", "hangup") and these bytes (a packet,
    // a code, or "" for any), in seconds on its own clock, which starts at its start-up.
    std::vector<double> loggedAt(const std::string& kind, const std::string& packet = "") const;
    // Waits up to timeoutMs until such a line has been logged count times; whether it was.
    bool waitForLogged(const std::string& kind, const std::string& packet, size_t count,
                       int timeoutMs) const;
    // Sends one command line (no line end) on its standard input and returns its answer,
    // "ok" or "error: ...", or an empty string when none came within five seconds.
    std::string command(const std::string& line);
    // Stops it (SIGTERM) and returns how it ended.
    ProcessResult stop();
    Process& process() { return process_; }
    // The simulator's clock starts between these two moments of the test's clock: before it
    // was forked, and once its ready line was seen.
    Clock::time_point launchedAt() const { return launchedAt_; }
    Clock::time_point readyAt() const { return readyAt_; }

  private:
    std::vector<std::string> logged(const std::string& direction) const;

    std::string logPath_;
    std::string slave_;
    bool link_ = true;
    Process process_;
    Clock::time_point launchedAt_{};
    Clock::time_point readyAt_{};
    bool running_ = false;
    size_t answers_ = 0;  // answer lines taken so far; the ready line comes before them
};

// Packets named by text, for comparisons with the simulator's log.
std::vector<std::string> repeat(const std::string& packet, int times);
// The packets with repeated version requests counted once: how many a handshake needs depends
// on how soon the replies come, on a loaded machine too.
std::vector<std::string> oneVersionRequest(std::vector<std::string> packets);

}  // namespace testenv
