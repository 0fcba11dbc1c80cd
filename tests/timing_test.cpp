// The tool's own waits, measured on the built binary against the simulated sub-CPU. The bounds
// leave room for the hold-ups of a loaded machine and still fail for a wrong wait.

#include <algorithm>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/PanelRun.h"
#include "tests/support/SimulatedSubcpu.h"
#include "tests/support/TestEnv.h"

namespace {

using testenv::Clock;

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

class Timing : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PRIVATE_DEV();
        REQUIRE_REALTIME();
    }
};

// With a silent sub-CPU all 21 version requests go out, each after a full 50 ms wait, and the
// simulator logs each one as it arrives.
//
// A sleep never ends early, so the run takes at least its 21 waits and the reply wait: the
// lower bound. The gaps between requests tell the wait from above. A loaded machine wakes the
// tool late at some of its sleeps, which only lengthens gaps; the pseudo-terminal's delivery
// (kernel work at an ordinary priority) is late for some packets, which lengthens the gap
// before such a packet and shortens the one after. A quarter of the gaps within 3 ms of the
// wait is what even a busy machine gives, while with a 55 ms wait every gap is longer than
// that, but for a late delivery's millisecond or so.
TEST_F(Timing, HandshakeRequestsFollowFiftyMillisecondWaits) {
    testenv::SimulatedSubcpu sim;
    ASSERT_EQ(sim.start({"--silent"}), "");
    const testenv::ProcessResult run = testenv::runPanel({"-s", "0"});
    testenv::expectCleanExit(run);
    EXPECT_GE(run.wallMs, testenv::leastQueryMs(testenv::kVersionAttempts));

    // The last ones may still be on their way to the simulator.
    ASSERT_TRUE(sim.waitForLogged("rx", "B0 00 00 00", 21, 2000));
    const std::vector<double> at = sim.loggedAt("rx", "B0 00 00 00");
    ASSERT_EQ(at.size(), 21u);
    std::vector<double> gapsMs;
    for (size_t i = 1; i < at.size(); ++i) gapsMs.push_back((at[i] - at[i - 1]) * 1000);
    std::sort(gapsMs.begin(), gapsMs.end());
    std::ostringstream gaps;
    for (double gap : gapsMs) gaps << " " << gap;
    SCOPED_TRACE("gaps in ms, sorted:" + gaps.str());
    EXPECT_LT(gapsMs[gapsMs.size() / 4], 53.0);
}

// A query of no switches still waits 50 ms for replies, after the one 50 ms wait of a handshake
// that is answered at once: no run is shorter than the two waits, however quick the machine,
// while a load only adds to each. The quickest of several runs is the one that shows a
// shortened wait.
TEST_F(Timing, QueryTakesTheHandshakeWaitAndTheReplyWait) {
    testenv::SimulatedSubcpu sim;
    ASSERT_EQ(sim.start({}), "");
    for (int i = 0; i < 8; ++i) {
        const testenv::ProcessResult run = testenv::runPanel({"-s", "0"});
        testenv::expectCleanExit(run);
        EXPECT_EQ(run.out, "\n");
        EXPECT_GE(run.wallMs, testenv::leastQueryMs(1));
    }
}

// The power-off wait tests its flag every 200 ms, so the tool ends at most one poll after the
// request, plus the time its exit takes. The requests fall at seven phases, 130 ms apart, which
// cover the 200 ms poll (the delays then differ by less than a poll) and spread over a poll
// several times as long (a 700 ms poll spreads the five quickest over 300 ms or more). The exit
// costs each run about the same, next to nothing on a quiet host and up to about 250 ms under
// AddressSanitizer on a loaded one, so the delays are compared with each other; the fixed bound
// only catches a wait far beyond the poll. A busy host can hold the tool's main thread up at a
// wake-up for most of a second (an ordinary thread stranded behind a real-time hog waits for the
// kernel's throttling): the two slowest runs are left out.
TEST_F(Timing, PowerOffWaitEndsWithinAPollOfTheRequest) {
    constexpr double kPollMs = 200;
    constexpr double kJitterMs = 50;  // the host's ordinary hold-ups
    constexpr double kExitMs = 300;   // the exit at its slowest
    std::vector<double> delaysMs;
    std::ostringstream runs;
    for (int k = 0; k < 7; ++k) {
        const int afterMs = 300 + 130 * k;
        SCOPED_TRACE("request " + std::to_string(afterMs) + " ms after the simulator's start");
        testenv::SimulatedSubcpu sim;
        ASSERT_EQ(sim.start({"--power-off-after", std::to_string(afterMs)}), "");
        testenv::expectCleanExit(testenv::runPanel({"-w"}));
        const auto endedAt = Clock::now();

        // The simulator's clock, and so the request, started between its launch and its ready
        // line on the test's clock.
        EXPECT_GE(msBetween(sim.launchedAt(), endedAt), afterMs) << "ended before the request";
        delaysMs.push_back(msBetween(sim.readyAt(), endedAt) - afterMs);

        // Where in the poll the request fell: the tool starts polling on sending the switch
        // scan start (the simulator's clock; for the failure message).
        const auto scanStart = sim.loggedAt("rx", "A0 01 00 01");
        const auto request = sim.loggedAt("tx", "B3 50 4F 46");
        if (!scanStart.empty() && !request.empty())
            runs << " " << delaysMs.back() << " (" << (request[0] - scanStart[0]) * 1000 << ")";
    }
    SCOPED_TRACE("ms from request to exit (from the scan start to the request):" + runs.str());
    std::sort(delaysMs.begin(), delaysMs.end());
    EXPECT_LT(delaysMs[4] - delaysMs[0], kPollMs + kJitterMs) << "a poll longer than 200 ms";
    EXPECT_LT(delaysMs[0], kPollMs + kExitMs) << "a wait beyond the poll";
}

}  // namespace
