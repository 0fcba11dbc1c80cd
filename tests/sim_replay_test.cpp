// Replay: the simulator plays the sub-CPU's side of a capture, answering each request as the
// capture did, in order, and as the simulator does beyond it; a session captured from a
// scenario and replayed gives the host what it got then.
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "serial/cSerialPort.h"

#include "tests/support/HostLine.h"
#include "tests/support/PanelRun.h"
#include "tests/support/Process.h"
#include "tests/support/SimSession.h"
#include "tests/support/SimulatedSubcpu.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TextFile.h"

namespace {

using testenv::hex;
using testenv::Packet;
using testenv::TextFile;

constexpr int kBoundMs = 20000;

std::string capture(const std::string& records) {
    return "vantorel-panel-capture 1.0\nstart 2026-01-02T03:04:05Z\n" + records;
}

// The time between the log's first line of one kind and bytes and the first of another after
// it, in milliseconds; -1 when either is missing.
double msBetween(const std::vector<testenv::SimLogLine>& log, const std::string& kind,
                 const std::string& bytes, const std::string& laterKind,
                 const std::string& laterBytes, size_t skip = 0) {
    double first = -1;
    for (const testenv::SimLogLine& line : log) {
        if (first < 0 && line.is(kind, bytes)) {
            first = line.seconds;
            continue;
        }
        if (first >= 0 && line.is(laterKind, laterBytes) && skip-- == 0)
            return (line.seconds - first) * 1000;
    }
    return -1;
}

// Each request gets the capture's answer to the same request, the Nth the Nth's: its reply
// (with the noise before it), or nothing where the capture's got nothing. A reply answers the
// last request before it where the sub-CPU dropped the ones before (it was late), each in
// turn where it answered all of them late. Beyond the capture the simulator answers, from a
// state the replayed packets taught it.
TEST(SimReplay, RequestsAreAnsweredAsTheCaptureAnsweredThem) {
    REQUIRE_PRIVATE_DEV();
    TextFile file(
        capture("0 host packet A0 20 00 01\n"
                "10 host packet B0 00 00 00\n"  // dropped by a late sub-CPU
                "60 host packet B0 00 00 00\n"
                "70 subcpu packet C0 02 07 09\n"
                "100 host packet B2 00 03 00\n"
                "110 subcpu packet C2 00 03 01\n"
                "120 host packet B2 10 0B 00\n"  // the same switch, bits the sub-CPU does not read
                "125 subcpu stray 05\n"
                "126 subcpu cut 86 05\n"
                "130 subcpu packet C2 00 03 00\n"
                "200 host packet B4 05 00 00\n"
                "210 subcpu packet C4 05 15 05\n"
                "220 subcpu packet C2 00 07 01\n"  // a reply nobody asked for: played at its time
                "300 host packet B1 03 00 00\n"    // each answered 60 us late, in turn
                "350 host packet B1 03 00 00\n"
                "360 subcpu packet C1 03 00 01\n"
                "410 subcpu packet C1 03 00 00\n"
                "500 host packet 82 01 02 03\n"));
    ASSERT_TRUE(file.written);
    testenv::SimSession s;
    ASSERT_NO_FATAL_FAILURE(s.start({"--replay", file.path, "--switch-on", "4"}));
    struct Step {
        Packet request;
        const char* answer;  // the bytes that reach the host first after it
    };
    // clang-format off
    const Step steps[] = {
        {{0xB0, 0x00, 0x00, 0x00}, nullptr},             // the capture's first got no reply
        {{0xB5, 0x01, 0x00, 0x00}, "C5 01 00 00"},       // so this one's is the first after it
        {{0xB0, 0x00, 0x00, 0x00}, "C0 02 07 09"},
        {{0xB0, 0x00, 0x00, 0x00}, "C0 02 07 09"},       // the simulator's, the version learnt
        {{0xB2, 0x00, 0x03, 0x00}, "C2 00 03 01"},
        {{0xB2, 0x00, 0x03, 0x00}, "05 86 05 C2 00 03 00"},
        {{0xB2, 0x00, 0x03, 0x00}, "C2 00 03 00"},       // the simulator's: off, as learnt
        {{0xB2, 0x00, 0x04, 0x00}, "C2 00 04 01"},       // never asked then: the simulator's
        {{0xB4, 0x05, 0x00, 0x00}, "C4 05 15 05"},
        {{0xB1, 0x03, 0x00, 0x00}, "C1 03 00 01"},
        {{0xB1, 0x03, 0x00, 0x00}, "C1 03 00 00"},
        {{0xB1, 0x03, 0x00, 0x00}, "C1 03 00 00"},       // the simulator's: low, as learnt
    };
    // clang-format on
    // The unasked reply is due 220 us after the host's first packet: out of the way before
    // the requests' answers are read.
    s.host.send(Packet{0xA0, 0x20, 0x00, 0x01});
    EXPECT_EQ(hex(s.host.receive(4, kBoundMs)), "C2 00 07 01");
    for (const Step& step : steps) {
        SCOPED_TRACE(hex(step.request));
        s.host.send(step.request);
        if (!step.answer) continue;
        const size_t length = (std::string(step.answer).size() + 1) / 3;
        EXPECT_EQ(hex(s.host.receive(length, kBoundMs)), step.answer);
    }
    EXPECT_EQ(hex(s.host.drain()), "") << "nothing more";
}

// A reply comes as long after its request as it came in the capture, divided by --speed; the
// sub-CPU's own packets at their times after the host's first packet, which stands for the
// capture's first; with --loop the whole capture again, answers too.
TEST(SimReplay, TimesAreTheCapturesScaledByTheSpeedFromTheHostsFirstPacket) {
    REQUIRE_PRIVATE_DEV();
    TextFile file(
        capture("100 subcpu packet 81 00 01 00\n"  // before the host's first: at once
                "500 host packet A0 20 00 01\n"
                "1000 host packet B5 01 00 00\n"
                "201000 subcpu packet C5 01 00 01\n"
                "400500 subcpu packet 80 00 05 01\n"
                "600500 subcpu packet B3 50 4F 46\n"));
    ASSERT_TRUE(file.written);
    testenv::SimSession s;
    ASSERT_NO_FATAL_FAILURE(s.start({"--replay", file.path, "--speed", "4", "--loop"}));
    EXPECT_EQ(hex(s.host.drain(50)), "") << "nothing before the host's first packet";
    s.host.send(Packet{0xA0, 0x20, 0x00, 0x01});
    EXPECT_EQ(hex(s.host.receive(4, kBoundMs)), "81 00 01 00");
    s.host.send(Packet{0xB5, 0x01, 0x00, 0x00});
    EXPECT_EQ(hex(s.host.receive(4, kBoundMs)), "C5 01 00 01");
    EXPECT_EQ(hex(s.host.receive(4, kBoundMs)), "80 00 05 01");
    EXPECT_EQ(hex(s.host.receive(4, kBoundMs)), "B3 50 4F 46");
    // Round two: the packet from before the host's first, then the answer again.
    EXPECT_EQ(hex(s.host.receive(4, kBoundMs)), "81 00 01 00");
    s.host.send(Packet{0xB5, 0x01, 0x00, 0x00});
    EXPECT_EQ(hex(s.host.receive(4, kBoundMs)), "C5 01 00 01");

    const std::vector<testenv::SimLogLine> log = s.sim.log();
    // 200 ms in the capture, 50 ms at four times the speed; unscaled it would be 200.
    const double reply = msBetween(log, "rx", "B5", "tx", "C5");
    EXPECT_GE(reply, 49.5);
    EXPECT_LT(reply, 150);
    // The capture's 400 ms after its first host packet, 100 ms here; the round is 150 ms.
    EXPECT_GE(msBetween(log, "rx", "A0 20 00 01", "tx", "80 00 05 01"), 99.5);
    EXPECT_GE(msBetween(log, "rx", "A0 20 00 01", "tx", "B3 50 4F 46"), 149.5);
    EXPECT_GE(msBetween(log, "rx", "A0 20 00 01", "tx", "81 00 01 00", 1), 149.5);
}

// The capture's line going down and coming back is a silence in between; going down for good
// is the hang-up, or, with --loop, a silence until the capture plays again.
TEST(SimReplay, TheLineGoingDownIsASilenceOrTheHangUp) {
    REQUIRE_PRIVATE_DEV();
    TextFile file(
        capture("0 host packet A0 20 00 01\n"
                "10000 line down /dev/ttymxc2 hung up\n"
                "1510000 line up\n"  // long enough for the test to ask within it, even under load
                "1520000 subcpu packet 81 00 01 00\n"
                "1530000 line down /dev/ttymxc2 hung up\n"));
    ASSERT_TRUE(file.written);
    for (const bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "looping" : "once");
        testenv::SimSession s;
        std::vector<std::string> options = {"--replay", file.path};
        if (loop) options.push_back("--loop");
        ASSERT_NO_FATAL_FAILURE(s.start(options));
        s.host.send(Packet{0xA0, 0x20, 0x00, 0x01});
        ASSERT_TRUE(s.sim.waitForLogged("replay-line-down", "", 1, kBoundMs));
        // Asked while the capture's line is down: no answer, then or later.
        s.host.send(Packet{0xB2, 0x00, 0x01, 0x00});
        ASSERT_TRUE(s.sim.waitForLogged("rx", "B2 00 01 00", 1, kBoundMs));
        ASSERT_TRUE(s.sim.waitForLogged("replay-line-up", "", 1, kBoundMs));
        s.host.send(Packet{0xB0, 0x00, 0x00, 0x00});
        EXPECT_EQ(hex(s.host.receive(4, kBoundMs)), "C0 01 05 0C");
        EXPECT_EQ(hex(s.host.receive(4, kBoundMs)), "81 00 01 00");
        if (!loop) {
            // The hang-up: the host reads end of file.
            ASSERT_TRUE(s.host.readable(kBoundMs));
            unsigned char byte = 0;
            EXPECT_LE(read(s.host.fd, &byte, 1), 0);
            EXPECT_TRUE(s.sim.waitForLogged("hangup", "", 1, kBoundMs));
            continue;
        }
        ASSERT_TRUE(s.sim.waitForLogged("replay-line-down", "", 2, kBoundMs));
        EXPECT_EQ(hex(s.host.receive(4, kBoundMs)), "81 00 01 00") << "the second round";
        EXPECT_TRUE(s.sim.loggedAt("hangup").empty());
    }
}

TEST(SimReplay, CapturesThatCannotBePlayedAreRefusedBeforeAnythingStarts) {
    TextFile bad(capture("0 host packet A0 20 00 01\n5 subcpu packet C0 01 05\n"));
    TextFile newer("vantorel-panel-capture 2.0\n");
    TextFile good(capture("0 host packet A0 20 00 01\n"));
    ASSERT_TRUE(bad.written && newer.written && good.written);
    struct Case {
        std::vector<std::string> options;
        std::string error;  // standard error's one line
    };
    const std::string prefix = "vantorel-subcpu-sim: ";
    const Case cases[] = {
        {{"--replay", bad.path},
         prefix + "replay " + bad.path +
             ":4: a packet is a status byte (80..FF) and three data bytes (00..7F)\n"},
        {{"--replay", newer.path},
         prefix + "replay " + newer.path +
             ":1: capture format 2.0 is newer than this program reads (1.x)\n"},
        {{"--replay", "/nonexistent/field.capture"},
         prefix + "replay /nonexistent/field.capture: cannot be read: No such file or directory\n"},
        {{"--replay", good.path, "--speed", "0"},
         prefix + "--speed: '0' is not a speed (0.001..1000) (see --help)\n"},
        {{"--replay", good.path, "--speed", "1001"},
         prefix + "--speed: '1001' is not a speed (0.001..1000) (see --help)\n"},
        {{"--replay", good.path, "--speed", "fast"},
         prefix + "--speed: 'fast' is not a speed (0.001..1000) (see --help)\n"},
        {{"--loop"}, prefix + "--speed and --loop go with --replay (see --help)\n"},
        {{"--capture", "-"},
         prefix + "--capture: '-' is not allowed: standard output carries the ready line (see "
                  "--help)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        testenv::Process sim;
        std::vector<std::string> argv = {testenv::programPath("vantorel-subcpu-sim")};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(sim.start(argv), "");
        const testenv::ProcessResult result = sim.wait(kBoundMs);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.out, "") << "refused before the ready line";
        EXPECT_EQ(result.err, c.error);
    }
}

// The lines of a capture as decode shows them, without their times, the sub-CPU's first and
// then the host's: how the two directions interleave is the moment's, but the order within
// each is the session's.
std::vector<std::string> decoded(const std::string& path) {
    testenv::Process decode;
    EXPECT_EQ(decode.start({testenv::programPath("vantorel-panelctl"), "decode", path}), "");
    const testenv::ProcessResult run = decode.wait(kBoundMs);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> lines;
    std::istringstream in(run.out);
    std::vector<std::string> host;
    for (std::string line; std::getline(in, line);) {
        line = line.substr(line.find(' ') + 1);
        (line.compare(0, 5, "host ") == 0 ? host : lines).push_back(line);
    }
    lines.insert(lines.end(), host.begin(), host.end());
    return lines;
}

// A session of the tool against a scenario, captured, then replayed to the tool again and
// captured once more: the tool prints what it printed, and each direction of the line
// carried the same messages in the same order, noise and late answers included.
TEST(SimReplay, AReplayedSessionGivesTheToolWhatItGotThen) {
    REQUIRE_PRIVATE_DEV();
    REQUIRE_REALTIME();
    struct Case {
        const char* what;
        std::vector<std::string> sim;
        std::vector<std::string> panel;
        const char* out;
    };
    const std::string scenarios = std::string(VANTOREL_SOURCE_DIR) + "/sim/scenarios/";
    const Case cases[] = {
        {"noise", {"--noise", "5", "--switch-on", "3,12"}, {"-s", "2"}, "(3,12)\n"},
        {"a late version",
         {"--scenario", scenarios + "late-version.scenario"},
         {"-s", "3"},
         "(3,17)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TextFile first(""), second("");
        ASSERT_TRUE(first.written && second.written);
        std::vector<std::string> outputs;
        for (int round = 0; round < 2; ++round) {
            testenv::SimulatedSubcpu sim;
            std::vector<std::string> options =
                round == 0 ? c.sim : std::vector<std::string>{"--replay", first.path};
            options.insert(options.end(), {"--capture", round == 0 ? first.path : second.path});
            ASSERT_EQ(sim.start(options), "");
            const testenv::ProcessResult run = testenv::runPanel(c.panel);
            testenv::expectCleanExit(run);
            outputs.push_back(run.out);
            sim.stop();
        }
        EXPECT_EQ(outputs[0], c.out);
        EXPECT_EQ(outputs[1], c.out);
        const std::vector<std::string> then = decoded(first.path);
        EXPECT_GT(then.size(), 8u);
        const std::vector<std::string> again = decoded(second.path);
        EXPECT_EQ(again, then);
        for (size_t i = 0; i < std::min(again.size(), then.size()); ++i) {
            if (again[i] == then[i]) continue;
            ADD_FAILURE() << "from line " << i << ": " << again[i] << " instead of " << then[i];
            break;
        }
    }
}

}  // namespace
