// Live control of the simulated sub-CPU: commands on its standard input and on its control
// socket, checked by what reaches the host's end of the line.
#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>
#include <iterator>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "serial/cSerialPort.h"

#include "tests/support/HostLine.h"
#include "tests/support/Process.h"
#include "tests/support/SimSession.h"
#include "tests/support/TestEnv.h"

namespace {

using testenv::Bytes;
using testenv::hex;
using testenv::Packet;

// Upper limit in milliseconds for the waits that take it: for the line to become readable and for
// a process to end. It is a bound on failure, not a delay the tests count on.
constexpr int kBoundMs = 20000;

// The simulator under live control, with the test as the host on its line.
using Controlled = testenv::SimSession;

// Whatever was sent before it, the next bytes on the line are this marker's.
void expectNothingBefore(Controlled& c, const char* marker, const std::string& bytes) {
    // The assertion leaves only this helper when it fails, not the test that called it. The marker
    // has to be a command that sends exactly four bytes.
    ASSERT_EQ(c.sim.command(marker), "ok");
    // Bytes arrive in the order they were sent, so a stray byte from an earlier command would be
    // among these four and spoil the comparison. That proves silence without waiting for a
    // timeout.
    EXPECT_EQ(hex(c.host.receive(4)), bytes) << "something reached the line before the marker";
}

// Runs the commands in table order on one simulator, so their effects add up. The first loop
// checks the bytes each one sends, the second asks for the state they left behind.
TEST(SimControl, EachCommandPutsExactlyItsBytesOnTheLine) {
    REQUIRE_PRIVATE_DEV();
    Controlled c;
    ASSERT_NO_FATAL_FAILURE(c.start({"--switch-on", "127", "--gpio", "2=1"}));
    // The rows pin down how values are split into bytes. Switch 9 is row 1, column 1 (9 = 1 * 8 +
    // 1). Analog 1023 is 31 << 5 | 31, hence 1F 1F. An encoder delta goes low nibble first, so
    // -128 (0x80) is 00 08. Key velocity 2047 is 15 << 7 | 127, with the 15 in the low nibble of
    // the first byte: 1F 3C 7F. A wide value loses its two low bits first: 516 >> 2 = 129 = 1 << 7
    // | 1, hence 01 01.
    struct Case {
        const char* command;
        const char* bytes;  // at the host's end; empty: nothing
    };
    // clang-format off
    const Case cases[] = {
        {"switch 9 on event",     "80 01 01 01"},
        {"switch 127 off event",  "80 0F 07 00"},
        {"switch 3 on",           ""},
        {"gpio 15 high event",    "84 0F 00 01"},
        {"gpio 2 0 event",        "84 02 00 00"},
        {"gpio 4 1",              ""},
        {"analog 63 1023 event",  "83 3F 1F 1F"},
        {"analog 1 32 event",     "83 01 01 00"},
        {"analog-raw 5 600",      ""},
        {"version 2.7.99 reply",  "C0 02 07 63"},
        {"encoder 15 -1",         "81 0F 0F 0F"},
        {"encoder 0 -128",        "81 00 00 08"},
        {"encoder 3 127",         "81 03 0F 07"},
        {"encoder 2 0x10",        "81 02 00 01"},
        {"key on 60 2047",        "86 1F 3C 7F"},
        {"key off 60 2047",       "86 0F 3C 7F"},
        {"key on 60 127",         "86 10 3C 7F"},
        {"key pressure 64",       "86 50 40 00"},
        {"key2 on 0 0",           "87 10 00 00"},
        {"key2 off 127 128",      "87 01 7F 00"},
        {"key2 pressure 127",     "87 50 7F 00"},
        {"wide 127 0xFFFC",       "88 7F 7F 7F"},
        {"wide 0 516",            "88 00 01 01"},
        {"poweroff",              "B3 50 4F 46"},
        {"poweroff wrong",        "B3 50 4F 47"},
        {"raw 05 80 ff 00 0xC2",  "05 80 FF 00 C2"},
        {"raw 7",                 "07"},
        {"  silent   off\r",      ""},
        {"delay 0",               ""},
        {"delay .5",              ""},
        {"delay 1.",              ""},
        {"delay 0x10",            ""},
        {"noise off",             ""},
    };
    // clang-format on
    for (const Case& k : cases) {
        SCOPED_TRACE(k.command);
        EXPECT_EQ(c.sim.command(k.command), "ok");
        // Hex text for n bytes has 3n - 1 characters, so adding one and dividing by three gives n:
        // 11 characters make 4 bytes, 14 make 5. Empty text gives 1 / 3 = 0.
        const size_t length = (std::string(k.bytes).size() + 1) / 3;
        // A row that expects nothing reads nothing here. A byte it did send would turn up in the
        // next row that reads, or at the marker after the loop.
        EXPECT_EQ(hex(c.host.receive(length)), k.bytes);
    }
    // And no byte more: the next bytes are the marker's.
    expectNothingBefore(c, "poweroff", "B3 50 4F 46");

    // The state the commands set is what the replies carry from now on.
    struct Reply {
        // A request names the item in its second and third bytes, split as in the events. The
        // reply's first byte is the request's plus 0x10, for instance B2 and C2.
        Packet request;
        const char* reply;
    };
    // clang-format off
    const Reply replies[] = {
        {{0xB2, 0x01, 0x01, 0x00}, "C2 01 01 01"},  // switch 9, set with its event
        {{0xB2, 0x00, 0x03, 0x00}, "C2 00 03 01"},  // switch 3, set without one
        {{0xB2, 0x0F, 0x07, 0x00}, "C2 0F 07 00"},  // switch 127, on at start
        {{0xB1, 0x0F, 0x00, 0x00}, "C1 0F 00 01"},
        {{0xB1, 0x02, 0x00, 0x00}, "C1 02 00 00"},  // high at start
        {{0xB1, 0x04, 0x00, 0x00}, "C1 04 00 01"},
        {{0xB4, 0x3F, 0x00, 0x00}, "C4 3F 1F 1F"},
        {{0xB5, 0x05, 0x00, 0x00}, "C5 05 12 18"},  // 600 = 18 << 5 | 24
        {{0xB4, 0x05, 0x00, 0x00}, "C4 05 00 00"},  // the raw value is not the analog one
        {{0xB0, 0x00, 0x00, 0x00}, "C0 02 07 63"},
    };
    // clang-format on
    for (const Reply& r : replies) {
        SCOPED_TRACE(hex(r.request));
        // The whole reply is compared, so an answer for the wrong item fails just as a wrong value
        // does.
        EXPECT_EQ(c.ask(r.request), r.reply);
    }
}

TEST(SimControl, MalformedCommandsSayWhatIsWrongAndChangeNothing) {
    REQUIRE_PRIVATE_DEV();
    Controlled c;
    ASSERT_NO_FATAL_FAILURE(c.start());
    struct Case {
        std::string command;
        const char* named;  // what the answer must name
    };
    std::string tooManyBytes;
    for (int i = 0; i < 257; ++i) tooManyBytes += " 00";
    // clang-format off
    const Case cases[] = {
        {"",                              "empty command"},
        {"   ",                           "empty command"},
        {"frobnicate 1",                  "unknown command 'frobnicate'"},
        {"SWITCH 5 on",                   "unknown command 'SWITCH'"},
        {"switch 128 on event",           "'128' is not a switch index (0..127)"},
        {"switch -1 on event",            "'-1'"},
        {"switch 5x on event",            "'5x'"},
        {"switch +5 on event",            "'+5'"},
        {"switch 5",                      "missing on|off"},
        {"switch",                        "missing a switch index"},
        {"switch 5 maybe event",          "'maybe' is not on|off"},
        {"switch 5 on event now",         "unexpected 'now'"},
        {"switch 5 on events",            "unexpected 'events'"},
        {"gpio 16 high event",            "'16'"},
        {"gpio 3 2 event",                "'2' is not high|low|1|0"},
        {"gpio 3 high event x",           "unexpected 'x'"},
        {"analog 64 1 event",             "'64' is not a channel (0..63)"},
        {"analog 7 1024 event",           "'1024' is not an analog value (0..1023)"},
        {"analog 7 1000 event x",         "unexpected 'x'"},
        {"analog-raw 7 5 event",          "unexpected 'event'"},
        {"version 1.5 reply",             "MAJOR.MINOR.BUILD"},
        {"version 1.5.12.1 reply",        "MAJOR.MINOR.BUILD"},
        {"version 1..5 reply",            "'' is not a version field"},
        {"version 3.3.128 reply",         "'128' is not a version field (0..127)"},
        {"version 3.3.3 reply x",         "unexpected 'x'"},
        {"encoder 16 1",                  "'16' is not an encoder (0..15)"},
        {"encoder 1 128",                 "'128' is not an encoder delta (-128..127)"},
        {"encoder 1 -129",                "'-129'"},
        {"encoder 1",                     "missing an encoder delta"},
        {"key on 128 0",                  "'128' is not a key (0..127)"},
        {"key on 60 2048",                "'2048' is not a velocity (0..2047)"},
        {"key pressure 128",              "'128' is not a pressure (0..127)"},
        {"key pressure 1 2",              "unexpected '2'"},
        {"key hold 1 1",                  "'hold' is not on|off|pressure"},
        {"key2 on 60",                    "missing a velocity"},
        {"wide 128 0",                    "'128' is not an index (0..127)"},
        {"wide 0 65536",                  "'65536' is not a wide value (0..65532)"},
        {"wide 0 0xFFFD",                 "'0xFFFD'"},
        {"wide 0 6",                      "6 has its two low bits set"},
        {"poweroff now",                  "unexpected 'now'"},
        {"silent maybe",                  "'maybe' is not on|off"},
        {"silent on x",                   "unexpected 'x'"},
        {"delay 60001",                   "'60001' is not a time in milliseconds (0..60000)"},
        {"delay 60000.5",                 "'60000.5' is not a time in milliseconds (0..60000)"},
        {"delay 1.5.0",                   "'1.5.0'"},
        {"delay -1",                      "'-1'"},
        {"delay 1e3",                     "'1e3'"},
        {"delay 100 x",                   "unexpected 'x'"},
        {"noise -1",                      "'-1' is not a seed"},
        {"noise 1 2",                     "unexpected '2'"},
        {"raw",                           "raw: missing bytes"},
        {"raw 100",                       "'100' is not a byte in hexadecimal"},
        {"raw B3 50 4F G6",               "'G6'"},
        {"raw 0x",                        "'0x'"},
        {"raw" + tooManyBytes,            "more than 256 bytes"},
        {"hangup now",                    "unexpected 'now'"},
        {"reset now",                     "unexpected 'now'"},
        {"state all",                     "unexpected 'all'"},
        {"exit 0",                        "unexpected '0'"},
        {std::string(2000, 'x'),          "line longer than 1024 characters"},
    };
    // clang-format on
    for (const Case& k : cases) {
        SCOPED_TRACE(k.command.substr(0, 40));
        const std::string answer = c.sim.command(k.command);
        EXPECT_EQ(answer.rfind("error: ", 0), 0u) << answer;
        EXPECT_NE(answer.find(k.named), std::string::npos) << answer;
    }
    // Nothing reached the line, the simulator still runs and takes commands, and no state
    // changed: not even the part of a command that came before the mistake.
    expectNothingBefore(c, "poweroff", "B3 50 4F 46");
    EXPECT_EQ(c.ask({0xB2, 0x00, 0x05, 0x00}), "C2 00 05 00");
    EXPECT_EQ(c.ask({0xB1, 0x03, 0x00, 0x00}), "C1 03 00 00");
    EXPECT_EQ(c.ask({0xB4, 0x07, 0x00, 0x00}), "C4 07 00 00");
    EXPECT_EQ(c.ask({0xB0, 0x00, 0x00, 0x00}), "C0 01 05 0C");
    EXPECT_FALSE(c.sim.process().hasEnded());
}

// Lets the simulator read requests while it is silent, shows that a commanded packet overtakes
// nothing, then turns replies back on.
TEST(SimControl, SilenceStopsRepliesAndEventsButNotCommandedPackets) {
    REQUIRE_PRIVATE_DEV();
    Controlled c;
    // Switch 1 starts on so that the last reply carries a 1, which differs from the value in the
    // request.
    ASSERT_NO_FATAL_FAILURE(c.start({"--switch-on", "1"}));
    ASSERT_EQ(c.sim.command("silent on"), "ok");
    c.host.send(Packet{0xB0, 0x00, 0x00, 0x00});
    c.host.send(Packet{0xB2, 0x00, 0x01, 0x00});
    // Waiting until both requests are logged is what gives the marker its meaning. Without it the
    // marker could go out before the simulator had read them, and the test would pass without
    // having seen any silence.
    ASSERT_EQ(c.sim.receivedAtLeast(2).size(), 2u);  // both requests were read, not answered
    // A packet sent by command still goes out, and it is the first thing on the line.
    expectNothingBefore(c, "encoder 1 1", "81 01 01 00");
    ASSERT_EQ(c.sim.command("silent off"), "ok");
    // Requests read during the silence are dropped, not held back: a late answer to one of them
    // would reach the line ahead of this reply.
    EXPECT_EQ(c.ask({0xB2, 0x00, 0x01, 0x00}), "C2 00 01 01");
}

// What the host set up, as the state command tells it: the simulator starts as a sub-CPU
// that a host brought up (transmitting, every scan running), and takes each set-up and
// output the host sends; an event of a scan the host stopped is not sent.
TEST(SimControl, StateIsWhatTheHostSetUp) {
    REQUIRE_PRIVATE_DEV();
    Controlled c;
    ASSERT_NO_FATAL_FAILURE(c.start());
    const std::string everyScan =
        "scans=switch,led,encoder,analog,gpio,keys,accelerometer,valve,d2-bit0,d2-bit1";
    EXPECT_EQ(c.sim.command("state"), "ok transmitting=yes " + everyScan +
                                          " scan-lines=8 leds=none gpio-out=none mute=off");
    struct Step {
        Packet packet;
        const char* state;  // after it
    };
    // clang-format off
    const Step steps[] = {
        {{0xE0, 0x00, 0x03, 0x00}, "scan-lines=4 leds=none gpio-out=none mute=off"},
        {{0x82, 0x05, 0x02, 0x01}, "scan-lines=4 leds=5:2:1 gpio-out=none mute=off"},
        {{0x82, 0x1F, 0x07, 0x03}, "scan-lines=4 leds=5:2:1,31:7:3 gpio-out=none mute=off"},
        {{0x82, 0x05, 0x00, 0x00}, "scan-lines=4 leds=31:7:3 gpio-out=none mute=off"},
        {{0x85, 0x03, 0x00, 0x01}, "scan-lines=4 leds=31:7:3 gpio-out=3:1 mute=off"},
        {{0x85, 0x0B, 0x00, 0x00}, "scan-lines=4 leds=31:7:3 gpio-out=3:1,11:0 mute=off"},
        {{0xA1, 0x00, 0x00, 0x01}, "scan-lines=4 leds=31:7:3 gpio-out=3:1,11:0 mute=on"},
    };
    // clang-format on
    size_t received = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(hex(step.packet));
        c.host.send(step.packet);
        ASSERT_EQ(c.sim.receivedAtLeast(++received).size(), received);
        EXPECT_EQ(c.sim.command("state"), "ok transmitting=yes " + everyScan + " " + step.state);
    }
    c.host.send(Packet{0xA0, 0x5F, 0x07, 0x00});  // the driver's StopScan
    ASSERT_EQ(c.sim.receivedAtLeast(++received).size(), received);
    EXPECT_EQ(c.sim.command("state"),
              "ok transmitting=yes scans=valve scan-lines=4 leds=31:7:3 gpio-out=3:1,11:0 mute=on");
    // The encoder turned and the switch moved, but their scans stand still: no event. The
    // switch is where it was moved to, as its reply tells.
    EXPECT_EQ(c.sim.command("encoder 1 1"), "ok");
    EXPECT_EQ(c.sim.command("switch 9 on event"), "ok");
    expectNothingBefore(c, "poweroff", "B3 50 4F 46");
    EXPECT_EQ(c.ask({0xB2, 0x01, 0x01, 0x00}), "C2 01 01 01");
    c.host.send(Packet{0xA0, 0x04, 0x00, 0x01});
    ASSERT_EQ(c.sim.receivedAtLeast(received + 2).size(), received + 2);
    expectNothingBefore(c, "encoder 1 1", "81 01 01 00");
}

// A reset (a watchdog, a brown-out): silent until the host starts the transmission again,
// every scan stopped and every output forgotten, replies it was about to send lost; the
// switches stay where they are.
TEST(SimControl, ResetIsSilentUntilTheTransmissionStartAndForgetsTheSetUp) {
    REQUIRE_PRIVATE_DEV();
    Controlled c;
    ASSERT_NO_FATAL_FAILURE(c.start({"--switch-on", "5", "--switch-events", "1000"}));
    EXPECT_EQ(hex(c.host.receive(4)).compare(0, 2, "80"), 0) << "the stream runs";
    c.host.send(testenv::bytesOf(
        {{0xE0, 0x00, 0x03, 0x00}, {0x82, 0x05, 0x02, 0x01}, {0xA1, 0x00, 0x00, 0x01}}));
    ASSERT_EQ(c.sim.receivedAtLeast(3).size(), 3u);
    // A reply on its way when the reset comes is lost with it.
    ASSERT_EQ(c.sim.command("delay 100"), "ok");
    c.host.send(Packet{0xB0, 0x00, 0x00, 0x00});
    ASSERT_EQ(c.sim.receivedAtLeast(4).size(), 4u);
    ASSERT_EQ(c.sim.command("reset"), "ok");
    EXPECT_TRUE(c.sim.waitForLogged("reset", "", 1, kBoundMs));
    EXPECT_EQ(c.sim.command("state"),
              "ok transmitting=no scans=none scan-lines=8 leds=none gpio-out=none mute=off");
    c.host.drain();

    // Requests, events and the power-off request go nowhere until the transmission start.
    c.host.send(testenv::bytesOf({{0xB0, 0x00, 0x00, 0x00}, {0xB2, 0x00, 0x05, 0x00}}));
    EXPECT_EQ(c.sim.command("switch 9 on event"), "ok");
    EXPECT_EQ(c.sim.command("poweroff"), "ok");
    ASSERT_EQ(c.sim.receivedAtLeast(6).size(), 6u);
    c.host.send(Packet{0xA0, 0x20, 0x00, 0x01});
    ASSERT_EQ(c.sim.receivedAtLeast(7).size(), 7u);
    // The first bytes on the line are those of the answer to a request sent after it (100 ms
    // later: the lost reply would have come in that time, and the stream, if it ran, too).
    c.host.send(Packet{0xB2, 0x01, 0x01, 0x00});
    EXPECT_EQ(hex(c.host.receive(4, kBoundMs)), "C2 01 01 01") << "switch 9 moved meanwhile";
    ASSERT_EQ(c.sim.command("delay 0"), "ok");
    EXPECT_EQ(c.ask({0xB2, 0x00, 0x05, 0x00}), "C2 00 05 01") << "switch 5 is still on";
    EXPECT_EQ(c.sim.command("state"),
              "ok transmitting=yes scans=none scan-lines=8 leds=none gpio-out=none mute=off");
    // The switch scan's start brings its events and the stream back.
    expectNothingBefore(c, "poweroff", "B3 50 4F 46");
    EXPECT_EQ(c.sim.command("switch 9 off event"), "ok");
    c.host.send(Packet{0xA0, 0x01, 0x00, 0x01});
    EXPECT_EQ(hex(c.host.receive(4, kBoundMs)).compare(0, 2, "80"), 0) << "the stream again";
    std::vector<testenv::SimLogLine> log = c.sim.log();
    size_t resetAt = 0;
    while (resetAt < log.size() && !log[resetAt].is("reset")) ++resetAt;
    for (size_t i = resetAt; i < log.size() && !log[i].is("rx", "A0 01 00 01"); ++i) {
        EXPECT_FALSE(log[i].is("tx", "80")) << "a switch event while the scan stood still";
        EXPECT_FALSE(log[i].is("tx", "C0")) << "the lost version reply";
    }
}

// Hangs up the line first and exits second, because the commands in between show that losing the
// line does not end the simulator.
TEST(SimControl, HangUpAndExitByCommand) {
    REQUIRE_PRIVATE_DEV();
    Controlled c;
    ASSERT_NO_FATAL_FAILURE(c.start());
    // An event that arrives shows the line was working, so the end of file below is the work of
    // the hangup command.
    ASSERT_EQ(c.sim.command("switch 2 on event"), "ok");
    EXPECT_EQ(hex(c.host.receive(4)), "80 00 02 01");
    ASSERT_EQ(c.sim.command("hangup"), "ok");
    unsigned char byte = 0;
    // A hung-up line counts as readable, so this returns once the hangup arrives and the read
    // after it does not block.
    ASSERT_TRUE(c.host.readable(kBoundMs));
    // A result of 0 is end of file. A stray byte would give 1 and an error -1.
    EXPECT_EQ(read(c.host.fd, &byte, 1), 0);
    // Still taking commands: state yes, sending no.
    EXPECT_EQ(c.sim.command("switch 2 off"), "ok");
    EXPECT_EQ(c.sim.command("poweroff"), "error: the line is hung up: nothing sent");
    EXPECT_EQ(c.sim.command("exit"), "ok");
    // No signal is sent here: the process has to end by itself, with status 0, because of the exit
    // command.
    const testenv::ProcessResult result = c.sim.process().wait(kBoundMs);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    struct stat st {};
    // lstat looks at the link itself. stat would follow it and also fail on a link left behind
    // with its target gone, which would hide the leftover.
    EXPECT_NE(lstat(cSerialPort::kDevicePath, &st), 0) << "the link is removed at exit";
}

// Closing the command input must neither stop the simulator nor undo what was commanded before.
TEST(SimControl, EndOfCommandsLeavesTheSimulatorServing) {
    REQUIRE_PRIVATE_DEV();
    Controlled c;
    ASSERT_NO_FATAL_FAILURE(c.start({"--switch-on", "4"}));
    // The switch is on at start, so the 00 in the reply below can come only from this command.
    ASSERT_EQ(c.sim.command("switch 4 off"), "ok");
    c.sim.process().closeInput();
    EXPECT_EQ(c.ask({0xB2, 0x00, 0x04, 0x00}), "C2 00 04 00");
    // A descriptor at end of file stays readable, so a loop that went on polling it would use the
    // processor all the time. Less than 100 ms of processor time over 300 ms rules that out.
    EXPECT_LT(testenv::idleCpuMs(c.sim.process(), 300), 100) << "no spinning on end of file";
    const testenv::ProcessResult result = c.sim.stop();
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// Sends all the host's messages at once, then runs the commands one by one, and compares the
// resulting log with both tables in full.
TEST(SimLog, DecodeNamesEachMessageAfterItsBytes) {
    REQUIRE_PRIVATE_DEV();
    Controlled c;
    ASSERT_NO_FATAL_FAILURE(c.start({"--decode"}));
    // The decoded fields undo the packing of the bytes. F1 00 15 05 is 21 << 5 | 5 = 677, and A2
    // 48 01 00 is 1 << 7 | 72 = 200. The LED times count in tens from one: 09 gives (9 + 1) * 10 =
    // 100 and 18 gives (24 + 1) * 10 = 250.
    struct Case {
        const char* kind;
        const char* line;  // bytes, two blanks, the message and its fields
    };
    // clang-format off
    const Case fromHost[] = {
        {"rx", "B2 01 03 00  switch request row 1 column 3"},
        {"rx", "B0 00 00 00  version request"},
        {"rx", "B1 09 00 00  GPIO request line 9"},
        {"rx", "B5 3F 00 00  raw analog request channel 63"},
        {"rx", "A0 20 00 01  scan control start serial transmission"},
        {"rx", "A0 5F 0B 01  scan control start switch, LED, encoder, analog, GPIO, key, "
               "d2 bit 0, d2 bit 1, valve motor"},
        {"rx", "A0 00 04 00  scan control stop accelerometer"},
        {"rx", "E0 00 07 00  switch setup scan lines 8 columns 1 flag 0"},
        {"rx", "E8 00 00 07  baud rate code 7 (115200 bit/s)"},
        {"rx", "E2 09 18 00  LED setup on time 100 off time 250"},
        {"rx", "E5 02 17 7F  analog curve device 2 point 2 value 1023"},
        {"rx", "E6 07 00 01  analog channel map clear channel 7"},
        {"rx", "F0 7F 00 03  valve motor calibration low 255 high 128"},
        {"rx", "F1 00 15 05  DAC value 677"},
        {"rx", "A2 48 01 00  valve motor step 200"},
        {"rx", "C3 50 4F 46  power-off command"},
        {"rx", "FF 00 00 00  unknown to the sub-CPU"},
        {"tx", "C2 01 03 00  switch reply row 1 column 3 off"},
        {"tx", "C0 01 05 0C  version reply 1.5.12"},
        {"tx", "C1 09 00 00  GPIO reply line 9 hold 0 level 0"},
        {"tx", "C5 3F 00 00  raw analog reply channel 63 value 0"},
    };
    // Each command is paired with the one log entry it must cause. The kind is tx for packets the
    // simulator builds and raw for bytes passed on as given.
    const std::pair<const char*, Case> byCommand[] = {
        {"switch 9 on event",    {"tx", "80 01 01 01  switch event row 1 column 1 on"}},
        {"encoder 1 -1",         {"tx", "81 01 0F 0F  encoder event encoder 1 delta -1"}},
        {"analog 63 1023 event", {"tx", "83 3F 1F 1F  analog event channel 63 value 1023"}},
        {"gpio 9 high event",    {"tx", "84 09 00 01  GPIO event line 9 level 1"}},
        {"key on 60 2047",       {"tx", "86 1F 3C 7F  key on key 60 velocity 2047"}},
        {"key2 pressure 64",     {"tx", "87 50 40 00  second key pressure 64"}},
        {"wide 1 0xFFFC",        {"tx", "88 01 7F 7F  wide value event index 1 value 65532"}},
        {"poweroff wrong",       {"tx", "B3 50 4F 47  power-off request with a wrong guard (ignored)"}},
        {"version 1.2.3 reply",  {"tx", "C0 01 02 03  version reply 1.2.3"}},
        {"raw 86 2F 3C 7F",      {"raw", "86 2F 3C 7F"}},  // raw bytes are not decoded
    };
    // clang-format on
    Bytes requests;
    // The bytes to send are taken from the expected log lines themselves, so a request is written
    // down only once.
    for (const Case& k : fromHost) {
        // The tx rows are the simulator's own replies and must not be sent to it.
        if (std::string(k.kind) != "rx") continue;
        // Each byte takes three characters, two digits and a blank, so the steps 0, 3, 6 and 9
        // pick out the four bytes and stop before the description.
        for (size_t i = 0; i < 12; i += 3)
            requests.push_back(
                static_cast<unsigned char>(std::stoul(std::string(k.line + i, 2), nullptr, 16)));
    }
    c.host.send(requests);
    // Only the switch, version, GPIO and raw analog requests are answered, with four bytes each.
    // Reading the replies before any command runs matters: "gpio 9 high event" and "version 1.2.3
    // reply" would otherwise change what the expected replies carry.
    EXPECT_EQ(c.host.receive(16).size(), 16u) << "the four replies";
    for (const auto& command : byCommand) EXPECT_EQ(c.sim.command(command.first), "ok");
    // Every command is logged before it is answered, and every request before its reply.
    const std::vector<testenv::SimLogLine> log = c.sim.log();
    // An entry matches only if its kind and its whole text agree. Position in the log is not
    // checked.
    auto logged = [&log](const Case& k) {
        return std::any_of(log.begin(), log.end(), [&k](const testenv::SimLogLine& line) {
            return line.kind == k.kind && line.bytes == k.line;
        });
    };
    for (const Case& k : fromHost) EXPECT_TRUE(logged(k)) << k.kind << " " << k.line;
    for (const auto& command : byCommand)
        EXPECT_TRUE(logged(command.second)) << command.first << ": " << command.second.line;
    // All rows are different and each was found, so an equal count (21 + 10 = 31) means that
    // nothing was logged twice and nothing else was logged.
    EXPECT_EQ(log.size(), std::size(fromHost) + std::size(byCommand));
}

// A directory of its own for a control socket, removed with everything in it.
class TempDir {
  public:
    // mkdtemp writes the name it chose over the X's, so it needs an array it can modify. If it
    // fails, path stays empty, which the test has to check before using it.
    TempDir() {
        char name[] = "/tmp/vantorel-control-XXXXXX";
        if (mkdtemp(name)) path = name;
    }
    // rmdir removes only an empty directory, so the socket goes first. If the simulator has
    // already removed it, unlink just fails and nothing is lost. A file by any other name would
    // keep the directory in place.
    ~TempDir() {
        if (!path.empty()) {
            unlink((path + "/sim.sock").c_str());
            rmdir(path.c_str());
        }
    }
    std::string path;
};

// The simulator as its own client: one command from the arguments, or lines from input.
testenv::ProcessResult runClient(const std::string& socket, const std::vector<std::string>& words,
                                 const char* input = nullptr) {
    // The words follow the socket path as separate arguments, as a shell would pass them. With no
    // words, the client takes its commands from its input.
    std::vector<std::string> argv = {testenv::programPath("vantorel-subcpu-sim"), "--connect",
                                     socket};
    argv.insert(argv.end(), words.begin(), words.end());
    testenv::Process client;
    // The pipe has to be asked for before the process starts. The test is on the pointer, so an
    // empty string still gives the client a pipe, one that ends at once.
    if (input) client.withInputPipe();
    EXPECT_EQ(client.start(argv), "");
    if (input) {
        EXPECT_TRUE(client.writeInput(input));
        // Closing the pipe is the client's sign that no more lines follow. Without it, the wait
        // below could run to its limit.
        client.closeInput();
    }
    return client.wait(kBoundMs);
}

TEST(SimControl, SocketTakesCommandsFromAShell) {
    REQUIRE_PRIVATE_DEV();
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string socket = dir.path + "/sim.sock";
    Controlled c;
    ASSERT_NO_FATAL_FAILURE(c.start({"--control", socket}));
    struct stat st {};
    ASSERT_EQ(lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "only its owner may put bytes on the line";

    struct Case {
        const char* what;
        std::vector<std::string> words;
        const char* input;
        const char* answers;
        int status;
        const char* bytes;
    };
    // clang-format off
    const Case cases[] = {
        {"one command", {"switch", "6", "on", "event"}, nullptr, "ok\n", 0, "80 00 06 01"},
        {"a negative number is the command's", {"encoder", "2", "-1"}, nullptr, "ok\n", 0,
         "81 02 0F 0F"},
        {"a bad one", {"switch", "6", "up"}, nullptr, "error: switch: 'up' is not on|off\n", 1, ""},
        {"lines of input", {}, "switch 7 on event\nbogus\nencoder 1 1\n",
         "ok\nerror: unknown command 'bogus'\nok\n", 1, "80 00 07 01 81 01 01 00"},
        {"no line end at the end", {}, "poweroff", "ok\n", 0, "B3 50 4F 46"},
        {"an answer that says more is ok", {"state"}, nullptr,
         "ok transmitting=yes scans=switch,led,encoder,analog,gpio,keys,accelerometer,valve,"
         "d2-bit0,d2-bit1 scan-lines=8 leds=none gpio-out=none mute=off\n", 0, ""},
    };
    // clang-format on
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const testenv::ProcessResult client = runClient(socket, k.words, k.input);
        EXPECT_TRUE(client.exited);
        EXPECT_EQ(client.exitCode, k.status) << client.err;
        EXPECT_EQ(client.out, k.answers);
        EXPECT_EQ(client.err, "");
        const size_t length = (std::string(k.bytes).size() + 1) / 3;
        EXPECT_EQ(hex(c.host.receive(length)), k.bytes);
    }
    // Standard input keeps working beside the socket, and the state is shared.
    EXPECT_EQ(c.sim.command("switch 6 off"), "ok");
    EXPECT_EQ(c.ask({0xB2, 0x00, 0x06, 0x00}), "C2 00 06 00");
    expectNothingBefore(c, "poweroff wrong", "B3 50 4F 47");

    // A second simulator must not take over a socket in use.
    testenv::Process second;
    ASSERT_EQ(second.start({testenv::programPath("vantorel-subcpu-sim"), "--control", socket}), "");
    const testenv::ProcessResult refused = second.wait(kBoundMs);
    EXPECT_TRUE(refused.exited);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("in use"), std::string::npos) << refused.err;

    const testenv::ProcessResult result = c.sim.stop();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(lstat(socket.c_str(), &st), 0) << "the socket is removed at exit";
    const testenv::ProcessResult late = runClient(socket, {"poweroff"});
    EXPECT_EQ(late.exitCode, 1);
    EXPECT_NE(late.err.find("connect"), std::string::npos) << late.err;
}

}  // namespace
