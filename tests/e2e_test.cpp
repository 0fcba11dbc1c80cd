// The built vantorel-panel, unmodified, against the simulated sub-CPU on a pseudo-terminal at
// its device path.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "tests/support/PanelRun.h"
#include "tests/support/SimulatedSubcpu.h"
#include "tests/support/TestEnv.h"

namespace {

using Packets = std::vector<std::string>;

using testenv::concat;
using testenv::expectCleanExit;
using testenv::leastQueryMs;
using testenv::requestLines;
using testenv::runPanel;
using testenv::startUp;
using testenv::switchRequests;
using testenv::withOneRequestLine;

const std::string kHandshakeLog = testenv::kRequestLine + testenv::kReadyLine;

class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PRIVATE_DEV();
        REQUIRE_REALTIME();
    }
    void startSim(const std::vector<std::string>& options) { ASSERT_EQ(sim.start(options), ""); }

    // The packets of one run once the simulator has logged them all.
    Packets wire(size_t count) { return sim.receivedAtLeast(count); }
    // The same, for tests about something other than the handshake.
    Packets wireWithOneVersionRequest(const Packets& expected) {
        return sim.receivedWithOneVersionRequest(expected);
    }

    testenv::SimulatedSubcpu sim;
};

TEST_F(EndToEnd, PrintsTheSwitchesThatAreOn) {
    struct Case {
        const char* on;
        const char* line;
    };
    for (const Case& c : {Case{"3,17", "(3,17)\n"}, Case{"0", "(0)\n"}, Case{"", "\n"},
                          Case{"63,0,8", "(0,8,63)\n"}, Case{"64,100", "\n"}}) {
        SCOPED_TRACE(c.on);
        testenv::SimulatedSubcpu one;
        std::vector<std::string> options;
        if (*c.on != '\0') options = {"--switch-on", c.on};
        ASSERT_EQ(one.start(options), "");
        auto run = runPanel({});
        expectCleanExit(run);
        EXPECT_EQ(run.out, c.line);
        EXPECT_EQ(withOneRequestLine(run.err), kHandshakeLog);
        one.stop();
    }
}

TEST_F(EndToEnd, WireOrderOfADefaultQuery) {
    startSim({"--switch-on", "3,17"});
    auto run = runPanel({});
    expectCleanExit(run);
    const Packets expected = concat(startUp("E0 00 07 00"), switchRequests(64));
    EXPECT_EQ(wireWithOneVersionRequest(expected), expected);
}

TEST_F(EndToEnd, ScanLinesLimitTheQuery) {
    struct Case {
        std::vector<std::string> args;
        const char* setupSw;
        int requests;
        const char* line;
    };
    const Case cases[] = {
        {{"-s", "2"}, "E0 00 01 00", 16, "(3)\n"},
        {{"-s", "20"}, "E0 00 03 00", 128, "(3,20,127)\n"},
        {{"--scan=3"}, "E0 00 02 00", 24, "(3,20)\n"},
        {{"-s3"}, "E0 00 02 00", 24, "(3,20)\n"},
        {{"--scan-line", "3"}, "E0 00 02 00", 24, "(3,20)\n"},
        {{"-s", "4294967304"}, "E0 00 07 00", 64, "(3,20)\n"},  // 2^32 + 8 keeps its low 32 bits
        {{"-s", "9", "-s", "1"}, "E0 00 00 00", 8, "(3)\n"},    // the last one wins
        {{"-s", "0"}, "E0 00 0F 00", 0, "\n"},
        {{"-s", "-1"}, "E0 00 0E 00", 0, "\n"},
        {{"-s", "x"}, "E0 00 0F 00", 0, "\n"},
        {{"-s", "536870912"}, "E0 00 0F 00", 0, "\n"},  // 2^29 lines: 2^32 switches wrap to 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        testenv::SimulatedSubcpu one;
        ASSERT_EQ(one.start({"--switch-on", "3,20,127"}), "");
        auto run = runPanel(c.args);
        expectCleanExit(run);
        EXPECT_EQ(run.out, c.line);
        const Packets expected = concat(startUp(c.setupSw), switchRequests(c.requests));
        EXPECT_EQ(one.receivedWithOneVersionRequest(expected), expected);
        one.stop();
    }
}

TEST_F(EndToEnd, WaitPoweroffWithAnArgumentIsRejectedAndTheQueryRuns) {
    startSim({"--switch-on", "5"});
    auto run = runPanel({"--wait-poweroff=1"});
    expectCleanExit(run);
    EXPECT_EQ(run.out, "(5)\n");
    EXPECT_NE(run.err.find("doesn't allow an argument"), std::string::npos) << run.err;
}

TEST_F(EndToEnd, UnknownOptionsAndOperandsAreIgnored) {
    startSim({"--switch-on", "5"});
    auto run = runPanel({"-x", "operand", "--bogus"});
    expectCleanExit(run);
    EXPECT_EQ(run.out, "(5)\n");
    EXPECT_NE(run.err.find("invalid option"), std::string::npos) << run.err;
}

TEST_F(EndToEnd, SilentSubcpuCostsTwentyOneAttemptsThenAnEmptyLine) {
    startSim({"--silent", "--switch-on", "3"});
    auto run = runPanel({});
    expectCleanExit(run);
    EXPECT_EQ(run.out, "\n");
    EXPECT_EQ(run.err, requestLines(testenv::kVersionAttempts) + testenv::kNoAnswerLine);
    EXPECT_GE(run.wallMs, leastQueryMs(testenv::kVersionAttempts));
    const Packets expected =
        concat(startUp("E0 00 07 00", testenv::kVersionAttempts), switchRequests(64));
    EXPECT_EQ(wire(expected.size()), expected);
}

// --device names another line (an adapter, a pseudo-terminal) for both jobs; /dev/ttymxc2 is
// then not there at all.
TEST_F(EndToEnd, DeviceOptionNamesTheLine) {
    sim.withoutLink();
    startSim({"--switch-on", "3,17"});
    auto query = runPanel({"--device", sim.slave()});
    expectCleanExit(query);
    EXPECT_EQ(query.out, "(3,17)\n");
    EXPECT_EQ(withOneRequestLine(query.err), kHandshakeLog);
    sim.stop();

    testenv::SimulatedSubcpu requesting;
    requesting.withoutLink();
    ASSERT_EQ(requesting.start({"--power-off-on-scan"}), "");
    auto wait = runPanel({"-w", "--device=" + requesting.slave()});
    expectCleanExit(wait);
    EXPECT_EQ(wait.out, "");
}

TEST_F(EndToEnd, NoDeviceAtAll) {
    auto run = runPanel({});
    expectCleanExit(run);
    EXPECT_EQ(run.out, "\n");
    EXPECT_EQ(run.err, testenv::kNoDeviceLine + requestLines(testenv::kVersionAttempts));
}

TEST_F(EndToEnd, NoiseOnTheLineDoesNotChangeTheResult) {
    for (const char* seed : {"1", "42", "4711"}) {
        SCOPED_TRACE(seed);
        testenv::SimulatedSubcpu one;
        ASSERT_EQ(one.start({"--switch-on", "3,17,63", "--noise", seed}), "");
        auto run = runPanel({});
        expectCleanExit(run);
        EXPECT_EQ(run.out, "(3,17,63)\n");
        one.stop();
    }
}

TEST_F(EndToEnd, PowerOffWaitEndsOnTheRequest) {
    // Long after the tool is up and polling: an end before it is an end without it.
    constexpr int kRequestAfterMs = 600;
    startSim({"--power-off-after", std::to_string(kRequestAfterMs), "--switch-on", "3"});
    auto run = runPanel({"-w", "-s", "4"});
    expectCleanExit(run);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(withOneRequestLine(run.err), kHandshakeLog);
    // Not before the request, which left that long after the simulator's start. How soon
    // after it: the timing tests.
    EXPECT_GE(testenv::msSince(sim.launchedAt()), kRequestAfterMs);
    EXPECT_EQ(wireWithOneVersionRequest(startUp("E0 00 03 00")), startUp("E0 00 03 00"))
        << "the scan set-up still uses -s";
}

TEST_F(EndToEnd, PowerOffWithAWrongGuardKeepsItWaiting) {
    startSim({"--power-off-after", "100", "--wrong-guard"});
    testenv::Process panel;
    ASSERT_EQ(testenv::startPanel(panel, {"--wait-poweroff"}), "");
    ASSERT_TRUE(sim.waitForLogged("tx", "B3 50 4F 47", 1, testenv::kPanelBoundMs));
    ASSERT_TRUE(testenv::eventually(
        [&] { return panel.stderrText().find(testenv::kReadyLine) != std::string::npos; },
        testenv::kPanelBoundMs));
    // Three more of its 200 ms polls, each one sleep of the main thread: the first may have
    // begun before the request arrived, the two after it began with the request in.
    constexpr long kPollsAfterTheRequest = 3;
    const long switches = testenv::voluntarySwitches(panel.pid());
    ASSERT_TRUE(testenv::eventually(
        [&] { return testenv::voluntarySwitches(panel.pid()) >= switches + kPollsAfterTheRequest; },
        testenv::kPanelBoundMs));
    EXPECT_FALSE(panel.hasEnded());
    EXPECT_EQ(panel.stdoutText(), "");
    panel.signal(SIGTERM);
    auto run = panel.wait(testenv::kPanelBoundMs);
    EXPECT_FALSE(run.timedOut);
}

// A session leader without a terminal takes the first terminal it opens without O_NOCTTY as
// its controlling terminal; the line's hang-ups and control bytes would then reach the tool
// as signals.
TEST_F(EndToEnd, TheDeviceNeverBecomesTheControllingTerminal) {
    startSim({});
    testenv::Process panel;
    ASSERT_EQ(testenv::startPanel(panel, {"-w"}, [] { setsid(); }), "");
    // The switch scan start is the last packet of its start-up: the line is open by then.
    ASSERT_TRUE(sim.waitForLogged("rx", "A0 01 00 01", 1, testenv::kPanelBoundMs));
    const std::string stat = "/proc/" + std::to_string(panel.pid()) + "/stat";
    EXPECT_EQ(testenv::procStatField(stat, 6), panel.pid()) << "it leads its own session";
    EXPECT_EQ(testenv::procStatField(stat, 7), 0) << "controlling terminal";
    EXPECT_FALSE(panel.hasEnded());
    panel.signal(SIGTERM);
    EXPECT_FALSE(panel.wait(testenv::kPanelBoundMs).timedOut);
}

TEST_F(EndToEnd, WithoutRealtimeRightsEverySwitchReadsOff) {
    startSim({"--switch-on", "3,17"});
    auto run = runPanel({}, testenv::dropRealtimeRights);
    expectCleanExit(run);
    EXPECT_EQ(run.out, "\n");
    // The sub-CPU answers, but no reply is ever decoded.
    EXPECT_EQ(run.err, testenv::kNoRealtimeLine + requestLines(testenv::kVersionAttempts));
}

}  // namespace
