#pragma once

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "devns/PrivateDev.h"

// Shared test environment: the private /dev entered at start-up, real-time rights, and
// small helpers around the device under test.
namespace testenv {

// Enters the private /dev; main() calls it while the process has one thread.
void enterPrivateDevAtStartup();
// Why the private /dev could not be entered at start-up; empty when it was.
const std::string& privateDevError();
// Why SCHED_FIFO threads cannot be created here; empty when they can.
std::string realtimeError();
// On CI (CI=true) a missing capability fails the test instead of skipping it.
bool strict();

using Clock = std::chrono::steady_clock;
inline double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Polls condition until it holds (true) or timeoutMs have passed (false).
template <typename Condition>
bool eventually(Condition condition, int timeoutMs = 2000) {
    const auto start = Clock::now();
    while (!condition()) {
        if (msSince(start) > timeoutMs) return false;
        usleep(2000);
    }
    return true;
}

// Descriptors of this process (or of process pid) that refer to path (symbolic links
// resolved).
std::vector<int> descriptorsOn(const std::string& path, pid_t pid = 0);

// A field of a /proc stat file ("/proc/PID/stat", "/proc/self/task/TID/stat") by its number
// in proc(5): 5 pgrp, 6 session, 7 tty_nr, 14 utime, 15 stime, 40 rt_priority, 41 policy.
// -1 when the file or the field is not there.
long procStatField(const std::string& path, int field);
// How often the main thread of process pid has gone to sleep (voluntary context switches);
// -1 once it is gone. Each pause of a polling loop counts one.
long voluntarySwitches(pid_t pid);
// The threads of this process named name (their /proc/self/task entries).
std::vector<std::string> threadsNamed(const std::string& name);

// Number of open descriptors of this process.
int openDescriptorCount();

// Collects what is written to standard error while it lives.
class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    // Ends the capture and returns what was written.
    std::string text();

  private:
    int savedFd = -1;
    int fileFd = -1;
    std::string captured;
    bool done = false;
};

// A pseudo-terminal standing at the product's device path; the test plays the sub-CPU on
// the master side.
class DevicePty {
  public:
    // Empty on success, else the reason.
    std::string create(bool holdSlaveRaw = false);
    devns::Pty& pty() { return pty_; }
    int master() const { return pty_.master(); }
    void send(const std::vector<unsigned char>& bytes) const;
    // Reads exactly count bytes from the master, or what arrived within timeoutMs.
    std::vector<unsigned char> receive(size_t count, int timeoutMs = 2000) const;
    // Everything that arrives within quietMs of silence.
    std::vector<unsigned char> drain(int quietMs = 50) const;

  private:
    devns::Pty pty_;
};

}  // namespace testenv

#define VANTOREL_REQUIRE(reason_expr, what)                                      \
    do {                                                                         \
        const std::string vantorelReason = (reason_expr);                        \
        if (!vantorelReason.empty()) {                                           \
            if (testenv::strict()) {                                             \
                FAIL() << what << " unavailable on CI: " << vantorelReason;      \
            } else {                                                             \
                GTEST_SKIP() << what << " unavailable here: " << vantorelReason; \
            }                                                                    \
        }                                                                        \
    } while (0)

// The private /dev with the device path free for the test to fill.
#define REQUIRE_PRIVATE_DEV() VANTOREL_REQUIRE(testenv::privateDevError(), "private /dev")
// The right to create SCHED_FIFO threads.
#define REQUIRE_REALTIME() VANTOREL_REQUIRE(testenv::realtimeError(), "SCHED_FIFO")
