// The built vantorel-panel as a user meets it on a board: a link that fails says why, help and
// version leave the line alone, odd arguments and a lost output line are handled, and two
// programs never share the line.

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "serial/cSerialPort.h"

#include "tests/support/PanelRun.h"
#include "tests/support/SimulatedSubcpu.h"
#include "tests/support/TestEnv.h"

namespace {

using Packets = std::vector<std::string>;
using testenv::expectCleanExit;
using testenv::requestLines;
using testenv::runPanel;

const std::string kHandshakeLog = testenv::kRequestLine + testenv::kReadyLine;
// The switches the simulator has on; a working query prints them.
const std::vector<std::string> kSwitchesOn = {"--switch-on", "3,17"};
const std::string kSwitchLine = "(3,17)\n";

// Runs a query of no switches and checks that its start-up is the first thing the simulator
// ever received: whatever an earlier run had sent would have come before it.
void expectNothingReachedTheLine(const testenv::SimulatedSubcpu& sim) {
    auto run = runPanel({"-s", "0"});
    expectCleanExit(run);
    EXPECT_EQ(sim.receivedAtLeast(4),
              (Packets{"A0 20 00 01", "B0 00 00 00", "E0 00 0F 00", "A0 01 00 01"}));
}

class Field : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PRIVATE_DEV();
        REQUIRE_REALTIME();
    }
};

// Each cause that leaves the tool without a working link is named by exactly one line, the
// first cause only; standard output and the exit status are those of an idle panel.
TEST_F(Field, AFailingLinkNamesItsCauseOnce) {
    enum class AtPath { kNothing, kRegularFile, kDevNull, kSubcpu, kSilentSubcpu };
    struct Case {
        const char* name;
        AtPath atPath;
        bool lineTaken;  // the test holds the line while the tool runs
        bool noRealtime;
        std::string err;
    };
    const Case cases[] = {
        {"no device", AtPath::kNothing, false, false, testenv::kNoDeviceLine + requestLines(21)},
        {"a regular file", AtPath::kRegularFile, false, false,
         testenv::kNotATerminalLine + requestLines(21)},
        {"/dev/null", AtPath::kDevNull, false, false,
         testenv::kNotATerminalLine + requestLines(21)},
        {"no real-time rights", AtPath::kSubcpu, false, true,
         testenv::kNoRealtimeLine + requestLines(21)},
        {"a silent sub-CPU", AtPath::kSilentSubcpu, false, false,
         requestLines(21) + testenv::kNoAnswerLine},
        {"the line taken", AtPath::kSubcpu, true, false,
         testenv::kLineTakenLine + requestLines(21)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(cSerialPort::kDevicePath);
        testenv::SimulatedSubcpu sim;
        if (c.atPath == AtPath::kRegularFile) {
            close(open(cSerialPort::kDevicePath, O_CREAT | O_WRONLY, 0600));
        } else if (c.atPath == AtPath::kDevNull) {
            ASSERT_EQ(symlink("/dev/null", cSerialPort::kDevicePath), 0);
        } else if (c.atPath == AtPath::kSubcpu) {
            ASSERT_EQ(sim.start(kSwitchesOn), "");
        } else if (c.atPath == AtPath::kSilentSubcpu) {
            std::vector<std::string> options = kSwitchesOn;
            options.push_back("--silent");
            ASSERT_EQ(sim.start(options), "");
        }
        cSerialPort holder;
        if (c.lineTaken) {
            ASSERT_TRUE(holder.Open(true, SUBCPU_BAUD_115200));
        }

        auto run = runPanel({}, c.noRealtime ? testenv::dropRealtimeRights : nullptr);
        expectCleanExit(run);
        EXPECT_EQ(run.out, "\n");
        EXPECT_EQ(run.err, c.err);
        if (c.lineTaken) {
            // It waited for the line its whole bound, then sent nothing at all.
            EXPECT_GE(run.wallMs, 3000);
            holder.Close();
            expectNothingReachedTheLine(sim);
        }
    }
    unlink(cSerialPort::kDevicePath);
}

// Help and version print, exit 0 and never touch the line, even with the job's options.
TEST_F(Field, HelpAndVersionLeaveTheLineAlone) {
    testenv::SimulatedSubcpu sim;
    ASSERT_EQ(sim.start(kSwitchesOn), "");
    const std::string version = "vantorel-panel " VANTOREL_VERSION "\n";
    const std::string usageStart = "Usage: vantorel-panel ";
    struct Case {
        std::vector<std::string> args;
        bool help;
    };
    const Case cases[] = {
        {{"--help"}, true},         {{"-h"}, true},         {{"--he"}, true},
        {{"-w", "--help"}, true},   {{"--version"}, false}, {{"-V"}, false},
        {{"-s", "4", "-V"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto run = runPanel(c.args);
        expectCleanExit(run);
        EXPECT_EQ(run.err, "");
        if (c.help) {
            EXPECT_EQ(run.out.compare(0, usageStart.size(), usageStart), 0) << run.out;
            for (const char* option : {"--wait-poweroff", "--scan-line", "--help", "--version"}) {
                EXPECT_NE(run.out.find(option), std::string::npos) << option;
            }
        } else {
            EXPECT_EQ(run.out, version);
        }
    }
    expectNothingReachedTheLine(sim);
}

// Scan lines beyond the 16 that exist ask for the same 128 switches: a count near 2^28 used
// to make about 2^31 calls and take half a minute.
TEST_F(Field, AHugeScanLineCountAsksOnlyForTheSwitchesThatExist) {
    std::vector<testenv::ProcessResult> runs;
    std::vector<Packets> wires;
    for (const char* lines : {"16", "268435455"}) {
        SCOPED_TRACE(lines);
        testenv::SimulatedSubcpu sim;
        ASSERT_EQ(sim.start({"--switch-on", "3,20,127"}), "");
        runs.push_back(runPanel({"-s", lines}));
        expectCleanExit(runs.back());
        EXPECT_EQ(runs.back().out, "(3,20,127)\n");
        wires.push_back(sim.receivedAtLeast(4 + 128));
    }
    // The scan set-up carries the low 16 bits of the count (0xFFFF: 15 lines), as before;
    // every other packet is the same.
    ASSERT_EQ(wires[0].size(), 4u + 128u);
    EXPECT_EQ(wires[0][2], "E0 00 0F 00");
    wires[0][2] = "E0 00 0E 00";
    EXPECT_EQ(wires[1], wires[0]);
    EXPECT_LT(runs[1].wallMs, runs[0].wallMs + 5000);
}

// A switch list that cannot be written is a failure, not an idle panel.
TEST_F(Field, ASwitchListThatCannotBeWrittenEndsInFailure) {
    testenv::SimulatedSubcpu sim;
    ASSERT_EQ(sim.start(kSwitchesOn), "");
    const auto stdoutOnDevFull = [] {
        int full = open("/dev/full", O_WRONLY);
        if (full >= 0) dup2(full, STDOUT_FILENO);
    };
    for (const char* lines : {"0", "8"}) {
        SCOPED_TRACE(lines);
        auto run = runPanel({"-s", lines}, stdoutOnDevFull);
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err,
                  kHandshakeLog +
                      testenv::errorLine("cannot write the switch list: No space left on device"));
    }
}

}  // namespace
