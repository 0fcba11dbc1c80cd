// The built vantorel-panel as a user meets it on a board: a link that fails says why, help and
// version leave the line alone, odd arguments and a lost output line are handled, and two
// programs never share the line.

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <functional>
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

// The switches the simulator has on; a working query prints them.
const std::vector<std::string> kSwitchesOn = {"--switch-on", "3,17"};
const std::string kSwitchLine = "(3,17)\n";

// The handshake's lines when the sub-CPU answered, after any number of version requests.
bool isAnsweredHandshake(const std::string& err) {
    for (int requests = 1; requests <= 21; ++requests) {
        if (err == requestLines(requests) + testenv::kReadyLine) return true;
    }
    return false;
}

// The handshake's lines, answered or not: how soon the sub-CPU answers is not what a test of
// two programs on the line is about.
bool isHandshake(const std::string& err) {
    return isAnsweredHandshake(err) || err == requestLines(21) + testenv::kNoAnswerLine;
}

// Whether a switch list line shows only switches of the line all (some, all or none of them).
// On a loaded machine a reply can come after the 50 ms wait and its switch reads off; a switch
// that is off never reads on.
bool showsOnlySwitchesOf(const std::string& line, const std::string& all) {
    if (line == "\n") return true;
    if (line.size() < 4 || line.front() != '(' || line.compare(line.size() - 2, 2, ")\n") != 0) {
        return false;
    }
    const std::string known = "," + all.substr(1, all.size() - 3) + ",";
    std::string item;
    for (char c : line.substr(1, line.size() - 3) + ",") {
        if (c != ',') {
            item += c;
        } else if (item.empty() || known.find("," + item + ",") == std::string::npos) {
            return false;
        } else {
            item.clear();
        }
    }
    return true;
}

// The start-up of the fence, a query with -s 0: no switch requests follow it.
const Packets kFenceStartUp = testenv::startUp("E0 00 0F 00");

// Runs a query of no switches as a fence and returns everything the simulator received up to
// the fence's start-up, with repeated version requests counted once. Whatever an earlier run
// had sent comes before the fence.
Packets wireUpToAFence(const testenv::SimulatedSubcpu& sim) {
    auto run = runPanel({"-s", "0"});
    expectCleanExit(run);
    return sim.receivedUpToFence(kFenceStartUp, 0);
}

void expectNothingReachedTheLine(const testenv::SimulatedSubcpu& sim) {
    EXPECT_EQ(wireUpToAFence(sim), kFenceStartUp);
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
    using Sim = testenv::SimulatedSubcpu;
    // What stands at the device path: each row's set-up, empty when it worked.
    const auto nothing = [](Sim&) { return std::string(); };
    const auto regularFile = [](Sim&) {
        const int fd = open(cSerialPort::kDevicePath, O_CREAT | O_WRONLY, 0600);
        if (fd < 0) return std::string("cannot make a file at the device path");
        close(fd);
        return std::string();
    };
    const auto devNull = [](Sim&) {
        return symlink("/dev/null", cSerialPort::kDevicePath) == 0
                   ? std::string()
                   : std::string("cannot link /dev/null at the device path");
    };
    const auto subcpu = [](Sim& sim) { return sim.start(kSwitchesOn); };
    const auto silentSubcpu = [](Sim& sim) {
        std::vector<std::string> options = kSwitchesOn;
        options.push_back("--silent");
        return sim.start(options);
    };
    struct Case {
        const char* name;
        std::function<std::string(Sim&)> atPath;
        bool lineTaken;  // the test holds the line while the tool runs
        bool noRealtime;
        std::string err;
    };
    const Case cases[] = {
        {"no device", nothing, false, false, testenv::kNoDeviceLine + requestLines(21)},
        {"a regular file", regularFile, false, false,
         testenv::kNotATerminalLine + requestLines(21)},
        {"/dev/null", devNull, false, false, testenv::kNotATerminalLine + requestLines(21)},
        {"no real-time rights", subcpu, false, true, testenv::kNoRealtimeLine + requestLines(21)},
        {"a silent sub-CPU", silentSubcpu, false, false, requestLines(21) + testenv::kNoAnswerLine},
        {"the line taken", subcpu, true, false, testenv::kLineTakenLine + requestLines(21)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(cSerialPort::kDevicePath);
        Sim sim;
        ASSERT_EQ(c.atPath(sim), "");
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
        // Switches early in the scan: at the line's real rate the replies to the last of the
        // 128 requests come close to the end of the 50 ms wait, which is not what this is about.
        ASSERT_EQ(sim.start({"--switch-on", "3,20"}), "");
        runs.push_back(runPanel({"-s", lines}));
        expectCleanExit(runs.back());
        EXPECT_EQ(runs.back().out, "(3,20)\n");
        wires.push_back(testenv::oneVersionRequest(sim.receivedAtLeast(4 + 128)));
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
        const std::string error =
            testenv::errorLine("cannot write the switch list: No space left on device");
        ASSERT_GE(run.err.size(), error.size());
        EXPECT_EQ(run.err.substr(run.err.size() - error.size()), error);
        EXPECT_TRUE(isAnsweredHandshake(run.err.substr(0, run.err.size() - error.size())))
            << run.err;
    }
}

namespace concurrent {

enum class Job { kQuery, kWait };
enum class Outcome { kGetsTheLine, kGivesUp, kEither };

// The first program holds the line at least this many version requests long (50 ms each).
const std::string kVersionFrom = "10";

// One vantorel-panel run of a scenario.
class Program {
  public:
    explicit Program(Job what) : job(what) {}

    std::string start() {
        return testenv::startPanel(process, job == Job::kWait ? std::vector<std::string>{"-w"}
                                                              : std::vector<std::string>{});
    }
    // Whether it is stuck at the lock: the waiter says so, a query has the device open.
    bool waitsForTheLine() {
        if (job == Job::kWait) {
            return process.stderrText().find(testenv::kWaitingLine) != std::string::npos;
        }
        return !testenv::descriptorsOn(cSerialPort::kDevicePath, process.pid()).empty();
    }
    bool gaveUp() const { return result.err.find(testenv::kLineTakenLine) != std::string::npos; }

    const Job job;
    testenv::Process process;
    testenv::ProcessResult result;
};

Packets queryPiece() {
    return testenv::concat(testenv::startUp("E0 00 07 00"), testenv::switchRequests(64));
}

// Starts the second program while the first holds the line: a query is frozen there until the
// second is stuck at the lock. Empty when both started.
std::string startWhileHeld(testenv::SimulatedSubcpu& sim, Program& first, Program& second) {
    const std::string started = first.start();
    if (!started.empty()) return started;
    // The first program holds the line from its first packet on.
    if (!testenv::eventually([&] { return !sim.received().empty(); }, testenv::kPanelBoundMs))
        return "the first program sent nothing";
    if (first.job == Job::kQuery) first.process.signal(SIGSTOP);
    const std::string secondStarted = second.start();
    if (first.job != Job::kQuery) return secondStarted;
    const bool stuck =
        testenv::eventually([&] { return second.waitsForTheLine(); }, testenv::kPanelBoundMs);
    first.process.signal(SIGCONT);
    if (!secondStarted.empty()) return secondStarted;
    return stuck ? "" : "the second program never waited for the line";
}

// A query's end: the right switches and its packets on the line, or given up untouched.
void expectQueryEnd(Program& query, Packets& expectedWire) {
    query.result = query.process.wait(testenv::kPanelBoundMs);
    const testenv::ProcessResult& run = query.result;
    expectCleanExit(run);
    if (query.gaveUp()) {
        EXPECT_EQ(run.out, "\n");
        EXPECT_EQ(run.err, testenv::kLineTakenLine + requestLines(21));
        return;
    }
    EXPECT_TRUE(showsOnlySwitchesOf(run.out, kSwitchLine)) << run.out << run.err;
    EXPECT_TRUE(isHandshake(run.err)) << run.err;
    const Packets piece = queryPiece();
    expectedWire.insert(expectedWire.end(), piece.begin(), piece.end());
}

// The waiter has the line last and ends at the request. Its first version request shows that
// it holds the line and that its receive thread runs: the request is sent then. It says that
// it waits exactly when it was started while a query held the line (saysItWaits; null where
// either may be).
void expectWaiterEnd(testenv::SimulatedSubcpu& sim, Program& waiter, const bool* saysItWaits,
                     Packets& expectedWire) {
    ASSERT_TRUE(testenv::eventually(
        [&] {
            return waiter.process.stderrText().find(testenv::kRequestLine) != std::string::npos;
        },
        testenv::kPanelBoundMs));
    ASSERT_EQ(sim.command("poweroff"), "ok");
    waiter.result = waiter.process.wait(testenv::kPanelBoundMs);
    expectCleanExit(waiter.result);
    EXPECT_EQ(waiter.result.out, "");
    std::string err = waiter.result.err;
    const bool said = err.compare(0, testenv::kWaitingLine.size(), testenv::kWaitingLine) == 0;
    if (said) err.erase(0, testenv::kWaitingLine.size());
    if (saysItWaits != nullptr) {
        EXPECT_EQ(said, *saysItWaits);
    }
    EXPECT_TRUE(isHandshake(err)) << waiter.result.err;
    const Packets piece = testenv::startUp("E0 00 07 00");
    expectedWire.insert(expectedWire.end(), piece.begin(), piece.end());
}

}  // namespace concurrent

// Two programs started beside each other, in every order: one of them has the line at a time,
// the power-off wait never misses the request, and a query never prints a switch that is off.
TEST_F(Field, TwoProgramsNeverShareTheLine) {
    using namespace concurrent;
    struct Scenario {
        const char* name;
        Job first;
        Job second;
        bool together;  // started back to back; else the second starts while the first holds it
        Outcome secondQuery;  // what becomes of the second program, if it is a query
    };
    const Scenario scenarios[] = {
        {"waiter and query together", Job::kWait, Job::kQuery, true, Outcome::kEither},
        {"query and query", Job::kQuery, Job::kQuery, false, Outcome::kGetsTheLine},
        {"query first, then the waiter", Job::kQuery, Job::kWait, false, Outcome::kGetsTheLine},
        {"waiter first, then a query", Job::kWait, Job::kQuery, false, Outcome::kGivesUp},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        testenv::SimulatedSubcpu sim;
        ASSERT_EQ(sim.start({"--switch-on", "3,17", "--version-from", kVersionFrom}), "");

        Program first(s.first), second(s.second);
        if (s.together) {
            ASSERT_EQ(first.start(), "");
            ASSERT_EQ(second.start(), "");
        } else {
            ASSERT_EQ(startWhileHeld(sim, first, second), "");
        }

        // Queries end by themselves, in the order they had the line; then the waiter.
        Packets expectedWire;
        Program* waiter = nullptr;
        for (Program* program : {&first, &second}) {
            if (program->job == Job::kWait) {
                waiter = program;
                continue;
            }
            SCOPED_TRACE(program == &first ? "the first program" : "the second program");
            expectQueryEnd(*program, expectedWire);
        }
        if (second.job == Job::kQuery && s.secondQuery != Outcome::kEither) {
            EXPECT_EQ(second.gaveUp(), s.secondQuery == Outcome::kGivesUp);
        }
        if (waiter != nullptr) {
            const bool startedWhileHeld = waiter == &second;
            expectWaiterEnd(sim, *waiter, s.together ? nullptr : &startedWhileHeld, expectedWire);
        }

        // Each program's packets in one piece, in the order they had the line.
        expectedWire.insert(expectedWire.end(), kFenceStartUp.begin(), kFenceStartUp.end());
        EXPECT_EQ(wireUpToAFence(sim), expectedWire);
    }
}

}  // namespace
