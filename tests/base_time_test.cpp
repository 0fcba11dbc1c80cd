#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include "base/cCurTime.h"
#include "base/cDelay.h"

#include "tests/support/TestEnv.h"

namespace {

using testenv::Clock;
using testenv::msSince;

std::atomic<int> alarms{0};
void onAlarm(int) { alarms++; }

// Late in the span, so that a sleep that began its whole span again after the signal would
// take 250 + 300 ms: far beyond the bound, which leaves room for a loaded machine.
TEST(Delay, MdelaySleepsOnlyWhatIsLeftAfterASignal) {
    struct sigaction action {};
    action.sa_handler = onAlarm;  // no SA_RESTART: the sleep really is interrupted
    struct sigaction previous {};
    sigaction(SIGALRM, &action, &previous);
    itimerval timer{};
    timer.it_value.tv_usec = 250000;
    alarms = 0;
    setitimer(ITIMER_REAL, &timer, nullptr);

    auto start = Clock::now();
    EXPECT_EQ(cDelay::mdelay(300), 0);
    double elapsed = msSince(start);
    sigaction(SIGALRM, &previous, nullptr);

    EXPECT_EQ(alarms, 1);
    EXPECT_GE(elapsed, 299.0);
    EXPECT_LT(elapsed, 450.0);
}

TEST(Delay, SpansWithSecondsAndFractions) {
    struct Case {
        int (*sleep)(unsigned int);
        unsigned int argument;
        double expectedMs;
    };
    const Case cases[] = {
        {cDelay::mdelay, 1100, 1100.0},
        {cDelay::udelay, 1050000, 1050.0},
        {cDelay::delay, 1, 1000.0},
        {cDelay::mdelay, 0, 0.0},
    };
    for (const Case& c : cases) {
        auto start = Clock::now();
        EXPECT_EQ(c.sleep(c.argument), 0);
        double elapsed = msSince(start);
        EXPECT_GE(elapsed, c.expectedMs - 1.0) << c.argument;
        EXPECT_LT(elapsed, c.expectedMs + 500.0) << c.argument;
    }
}

TEST(CurTime, MillisecondClockCountsFromItsBase) {
    cCurTime::getCurrentTime();  // fixes the base if nothing did yet
    int before = cCurTime::getCurrentTime();
    cDelay::mdelay(100);
    int after = cCurTime::getCurrentTime();
    EXPECT_GE(after - before, 99);
    EXPECT_LT(after - before, 600);
}

// The deadline clock of the line lock, the monitor and the daemon: it agrees with the
// steady clock, to the millisecond it truncates to.
TEST(CurTime, MonotonicClockFollowsTheSteadyClock) {
    // The steady readings enclose the monotonic ones, so a preemption between them cannot
    // make the bound fail; the one millisecond is what truncation may add.
    const auto start = std::chrono::steady_clock::now();
    const long long before = cCurTime::getMonotonicMs();
    cDelay::mdelay(100);
    const long long after = cCurTime::getMonotonicMs();
    const auto end = std::chrono::steady_clock::now();
    const double steadyMs = std::chrono::duration<double, std::milli>(end - start).count();
    EXPECT_GE(after - before, 99);
    EXPECT_LE(static_cast<double>(after - before), steadyMs + 1.0);
}

TEST(CurTime, MicrosecondsOfTheCurrentSecond) {
    for (int i = 0; i < 100; ++i) {
        int us = cCurTime::getCurrentTimeMicroSec();
        EXPECT_GE(us, 0);
        EXPECT_LE(us, 999999);
    }
}

TEST(CurTime, CpuClocksCountTheProcessCpuTime) {
    cCurTime::getUserCpuTime();
    cCurTime::getSystemCpuTime();
    int before = cCurTime::getUserCpuTime() + cCurTime::getSystemCpuTime();
    // Spin until the process has used 300 ms of CPU by the kernel's precise clock, however
    // long a loaded machine makes that take.
    timespec spent{};
    auto cpuMs = [&spent] {
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
        return static_cast<double>(spent.tv_sec) * 1e3 + static_cast<double>(spent.tv_nsec) / 1e6;
    };
    const double from = cpuMs();
    while (cpuMs() - from < 300) {
    }
    int used = cCurTime::getUserCpuTime() + cCurTime::getSystemCpuTime() - before;
    // Whole clock ticks (10 ms) of two clocks, each read a moment apart.
    EXPECT_GE(used, 270);
    EXPECT_LT(used, 400);
}

}  // namespace
