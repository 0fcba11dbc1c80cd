// Scenarios: timed steps of the command language read from a file, played against the real
// vantorel-panel, and refused with the line named when they are wrong.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "serial/cSerialPort.h"

#include "tests/support/HostLine.h"
#include "tests/support/PanelRun.h"
#include "tests/support/Process.h"
#include "tests/support/ScenarioFile.h"
#include "tests/support/SimSession.h"
#include "tests/support/SimulatedSubcpu.h"
#include "tests/support/TestEnv.h"

namespace {

// Upper limit in milliseconds for the receives and process waits that take one; the timing checks
// themselves use the simulator's log.
constexpr int kBoundMs = 20000;

// An empty name gives the scenario directory itself, which EveryShippedScenarioLoads relies on.
std::string shipped(const std::string& name) {
    return std::string(VANTOREL_SOURCE_DIR) + "/sim/scenarios/" + name;
}

// The log's time of the first line of this kind and these bytes after position from;
// -1 when there is none. from moves past it.
double timeOf(const std::vector<testenv::SimLogLine>& log, const std::string& kind,
              const std::string& bytes, size_t& from) {
    // A hit leaves from one past the matching line, so successive calls with one cursor also check
    // order. A miss leaves it at the end of the log, and every later search with that cursor then
    // gives -1.
    for (; from < log.size(); ++from) {
        if (log[from].is(kind, bytes)) return log[from++].seconds;
    }
    return -1;
}

// Plays shipped scenarios against the real tool and judges the run from the simulator's log. Step
// times count from the logged switch scan start, not from the launch, so a slow start of either
// program does not matter.
TEST(SimScenario, PowerOffWaitEndsOnTheScriptedRequest) {
    REQUIRE_PRIVATE_DEV();
    REQUIRE_REALTIME();
    struct Step {
        const char* sent;
        int afterScanMs;  // the scenario's time for it
    };
    struct Case {
        const char* scenario;
        std::vector<Step> steps;  // in order, after the host's switch scan start
    };
    // In the second case the last guard byte of the first request is 47 instead of 46. The tool
    // has to ignore that packet at 200 ms and stay until the right one at 700 ms.
    const Case cases[] = {
        {"poweroff-after-switch-events.scenario",
         {{"80 00 05 01", 100}, {"80 01 04 01", 150}, {"80 00 05 00", 200}, {"B3 50 4F 46", 300}}},
        {"wrong-guard.scenario", {{"B3 50 4F 47", 200}, {"B3 50 4F 46", 700}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        testenv::SimulatedSubcpu sim;
        ASSERT_EQ(sim.start({"--scenario", shipped(c.scenario)}), "");
        const testenv::ProcessResult run = testenv::runPanel({"-w"});
        testenv::expectCleanExit(run);
        EXPECT_EQ(run.out, "");

        const std::vector<testenv::SimLogLine> log = sim.log();
        // Shared by the scan search and all the step searches, so a packet sent too early is not
        // found.
        size_t at = 0;
        const double scan = timeOf(log, "rx", "A0 01 00 01", at);
        ASSERT_GE(scan, 0) << "the host started the switch scan";
        double last = scan;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.sent);
            last = timeOf(log, "tx", step.sent, at);
            ASSERT_GE(last, 0) << "sent, and in this order";
            // Log times are in seconds, the steps in milliseconds. Half a millisecond of slack is
            // allowed: a step at 100 ms passes from 99.5 ms on.
            EXPECT_GE((last - scan) * 1000, step.afterScanMs - 0.5);
        }
        // The tool was there from before the scan start until after the last request: it
        // ended on that one, not on anything before it.
        EXPECT_GE(run.wallMs, (last - scan) * 1000);
        // Nothing but replies and the scripted packets went out.
        std::vector<std::string> sent;
        // Version replies begin with C0 and answer the host, not the script, so they are left out.
        // With four steps in the first case, a fifth packet of another kind fails the count.
        for (const testenv::SimLogLine& line : log) {
            if (line.is("tx") && !line.is("tx", "C0")) sent.push_back(line.bytes);
        }
        EXPECT_EQ(sent.size(), c.steps.size());
    }
}

using testenv::ScenarioFile;

// Each wait line starts the clock anew, so the times after it count from the packet it waited for.
// The test plays the host and sends each awaited packet only after it has received the step
// before.
TEST(SimScenario, StepsFollowTheStartAndTheAwaitedPackets) {
    REQUIRE_PRIVATE_DEV();
    // The times are spelled in different ways: .2 s is 200 ms, 99.5 ms has a fraction, and 0x32ms
    // is hexadecimal for 50 ms, with no space before the unit.
    ScenarioFile file(
        "at .2 s: encoder 1 1     # from the start\n"
        "wait version\n"
        "at 0 ms: silent on       # before the reply to that very request\n"
        "at 99.5 ms: silent off\n"
        "at 100 ms: key on 1 1    # marks the end of the silence on the line\n"
        "wait rx B1\n"
        "at 0x32ms: encoder 2 2\n");
    ASSERT_TRUE(file.written);
    testenv::SimSession s;
    ASSERT_NO_FATAL_FAILURE(s.start({"--scenario", file.path}));

    EXPECT_EQ(testenv::hex(s.host.receive(4, kBoundMs)), "81 01 01 00");
    // This request ends the first wait and turns the silence on before its own reply. The next
    // four bytes must therefore be the key event; a version reply that got through would be read
    // in its place.
    s.host.send(testenv::Packet{0xB0, 0x00, 0x00, 0x00});
    EXPECT_EQ(testenv::hex(s.host.receive(4, kBoundMs)), "86 10 01 01")
        << "the reply was held back";
    // Plays two parts: it gets its own reply, and it ends the second wait, so the last encoder
    // event follows 50 ms later.
    s.host.send(testenv::Packet{0xB1, 0x00, 0x00, 0x00});
    EXPECT_EQ(testenv::hex(s.host.receive(4, kBoundMs)), "C1 00 00 00") << "answering again";
    EXPECT_EQ(testenv::hex(s.host.receive(4, kBoundMs)), "81 02 02 00");

    const std::vector<testenv::SimLogLine> log = s.sim.log();
    // One cursor for all five searches, so the log has to hold these lines in this order.
    size_t at = 0;
    EXPECT_GE(timeOf(log, "tx", "81 01 01 00", at), 0.2);
    const double request = timeOf(log, "rx", "B0 00 00 00", at);
    const double marker = timeOf(log, "tx", "86 10 01 01", at);
    // Checked before it is subtracted: a missing line gives -1, which would lengthen the measured
    // gap and let the check below pass.
    ASSERT_GE(request, 0);
    EXPECT_GE(marker - request, 0.0995);
    const double awaited = timeOf(log, "rx", "B1 00 00 00", at);
    ASSERT_GE(awaited, 0);
    // 50 ms after the awaited packet, less half a millisecond of slack.
    EXPECT_GE(timeOf(log, "tx", "81 02 02 00", at) - awaited, 0.0495);
}

// Runs the program directly, because here it has to end by itself instead of serving a host.
TEST(SimScenario, BadScenariosAreRefusedBeforeAnythingStarts) {
    struct Case {
        const char* what;
        const char* text;  // nullptr: no such file
        const char* named;
    };
    // clang-format off
    const Case cases[] = {
        {"no colon",        "at 300 ms switch 5 on\n",                  "line 1: 'at 300 ms switch 5 on' is neither"},
        {"a bad command",   "# fine\n\nat 100 ms: switch 128 on\n",      "line 3: switch: '128' is not a switch index"},
        {"no command",      "at 100 ms:\n",                              "line 1: empty command"},
        {"time goes back",  "at 100 ms: poweroff\nat 50 ms: poweroff\n", "line 2: at 50 ms comes before"},
        {"not a time",      "at soon: poweroff\n",                       "line 1: 'soon' is not a time"},
        {"unknown unit",    "at 2 min: poweroff\n",                      "line 1: '2 min' is not a time"},
        {"two points",      "at 1.5.0 s: poweroff\n",                    "line 1: '1.5.0 s' is not a time"},
        {"beyond a day",    "at 86400.001 s: poweroff\n",                "line 1: '86400.001 s' is not a time"},
        {"fraction goes back", "at 1.5 s: poweroff\nat 1499.5 ms: poweroff\n",
                                                                         "line 2: at 1499.5 ms comes before the step above it (1500 ms)"},
        {"unknown wait",    "wait forever\n",                            "line 1: 'wait forever' is not"},
        {"data byte awaited", "wait rx 7F\n",                            "line 1: 'wait rx 7F' is not"},
        {"stray words",     "poweroff\n",                                "line 1: 'poweroff' is neither"},
        {"missing file",    nullptr,                                     "cannot be read: No such file or directory"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScenarioFile file(c.text);
        // Without text there is no file to write, but the path is still passed on, and opening it
        // has to fail.
        ASSERT_TRUE(file.written || !c.text);
        const std::string path = file.path;
        testenv::Process sim;
        ASSERT_EQ(sim.start({testenv::programPath("vantorel-subcpu-sim"), "--link",
                             cSerialPort::kDevicePath, "--scenario", path}),
                  "");
        const testenv::ProcessResult result = sim.wait(kBoundMs);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.out, "") << "refused before the ready line";
        EXPECT_NE(result.err.find(path), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
        // Exactly one newline: the first error ends the run, with no further messages after it.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        struct stat st {};
        // lstat looks at the link itself, so one left pointing to a closed terminal would be
        // noticed too.
        EXPECT_NE(lstat(cSerialPort::kDevicePath, &st), 0) << "no link was made";
    }
}

// Takes the names from the directory, so a newly added scenario is covered without a change here.
TEST(SimScenario, EveryShippedScenarioLoads) {
    DIR* dir = opendir(shipped("").c_str());
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // The suffix has nine characters. The length test comes first because the subtraction
        // would wrap around for shorter names such as "." and "..".
        if (name.size() > 9 && name.compare(name.size() - 9, 9, ".scenario") == 0)
            names.push_back(name);
    }
    closedir(dir);
    // With no names the loop below would pass without having tested anything.
    EXPECT_FALSE(names.empty());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        testenv::Process sim;
        // With --exit-after 0 the program ends by itself once the scenario has loaded; a refused
        // one would give exit code 2 and a message.
        ASSERT_EQ(sim.start({testenv::programPath("vantorel-subcpu-sim"), "--scenario",
                             shipped(name), "--exit-after", "0"}),
                  "");
        const testenv::ProcessResult result = sim.wait(kBoundMs);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
    }
}

}  // namespace
