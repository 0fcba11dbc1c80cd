// End-to-end tests of the simulated sub-CPU: the built program on a pseudo-terminal at the
// device path, with the test playing the host on the slave side.
#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/support/HostLine.h"
#include "tests/support/Process.h"
#include "tests/support/ReferenceFramer.h"
#include "tests/support/SimSession.h"
#include "tests/support/TestEnv.h"

namespace {

using testenv::Bytes;
using testenv::bytesOf;
using testenv::hex;
using testenv::Packet;
using testenv::packetsOf;

// Sessions with a link expect it here and compare its target with the simulator's pty.
constexpr const char* kDevice = "/dev/ttymxc2";
// A bound, not an expectation: sanitizer builds and emulators start slowly.
constexpr int kStartMs = 20000;

// A packet is four bytes: a status byte with the top bit set, then three data bytes below 0x80. In
// these tests the reply to a request Bn has the status byte Cn, so B0 is answered with C0.
const Packet kVersionRequest = {0xB0, 0x00, 0x00, 0x00};
// Version 1.5.12, one data byte for each part; --firmware-version changes it.
const Packet kDefaultVersion = {0xC0, 0x01, 0x05, 0x0C};
const Packet kPowerOff = {0xB3, 0x50, 0x4F, 0x46};  // guard "POF"
// Has the same status byte as the switch scan start and differs from it in the second byte, 0x20
// against 0x01. Tests send it first to show that whatever waits for the scan start does not react
// to this one.
const Packet kSerialStart = {0xA0, 0x20, 0x00, 0x01};
const Packet kSwitchScanStart = {0xA0, 0x01, 0x00, 0x01};

// One run of the simulator with a host on its line. It must end cleanly, so that its link goes
// too and the next session starts afresh.
class Session : public testenv::SimSession {
  public:
    // A test that has already waited for the end of the process, as those in SimExit do, leaves
    // nothing to stop here, and these checks are skipped. Only EXPECT is used, since gtest's fatal
    // assertions cannot be used in a destructor.
    ~Session() {
        host.close();
        if (!sim.process().hasEnded()) {
            const testenv::ProcessResult result = sim.stop();
            // Also where a sanitizer's report would show.
            EXPECT_TRUE(result.exited && result.exitCode == 0) << result.err;
            // Checked apart from the exit code: output on stderr is a failure even when the
            // program ends with 0.
            EXPECT_EQ(result.err, "");
        }
    }

    // Starts the simulator and opens the host side at the device path, or at the pty itself
    // without a link.
    void start(const std::vector<std::string>& args, bool link = true) {
        if (!link) sim.withoutLink();
        // A fatal assertion only returns from the function it stands in. The macro passes the
        // failure on here, and callers wrap this start in it for the same reason; otherwise they
        // would go on with a session that never started.
        ASSERT_NO_FATAL_FAILURE(SimSession::start(args));
        // rfind with position 0 can match only at the very beginning, which makes it a test for
        // the prefix.
        ASSERT_EQ(sim.slave().rfind("/dev/pts/", 0), 0u) << sim.slave();
        if (link) {
            char target[PATH_MAX] = {};
            // readlink does not terminate what it writes. The buffer is zeroed and its last byte
            // held back, so the target is a proper string at any length.
            ASSERT_GT(readlink(kDevice, target, sizeof(target) - 1), 0);
            ASSERT_EQ(std::string(target), sim.slave());
        }
    }

    // When the simulator first logged a line of this kind and these bytes; -1 if it has not.
    double firstLoggedAt(const std::string& kind, const std::string& bytes) const {
        // The times come in a list for all matching lines; only the first counts. Callers that
        // subtract the result have to rule out -1 first where it would make a gap look longer.
        const std::vector<double> times = sim.loggedAt(kind, bytes);
        return times.empty() ? -1 : times.front();
    }
};

bool exists(const char* path) {
    struct stat st {};
    // lstat does not follow the link, so a link whose pty has gone still counts as existing.
    return lstat(path, &st) == 0;
}

using testenv::idleCpuMs;

// Sets switches, version, GPIO lines and analog values by option, then asks for each of them, also
// with addresses beyond the range. The same exchange is checked three ways: on the line, in the
// parsed log, and in the log's raw text.
TEST(SimReplies, AnswersFromItsConfiguredStateAndLogsBothWays) {
    REQUIRE_PRIVATE_DEV();
    Session s;
    ASSERT_NO_FATAL_FAILURE(
        s.start({"--switch-on", "0,9,127", "--firmware-version", "2.7.99", "--gpio", "3=1,15=1",
                 "--ad", "5=1023,63=37", "--ad-raw", "0=600"}));
    struct Case {
        const char* what;
        // A switch request holds row and column, with the index being row * 8 + column: switch 9
        // is row 1, column 1. Excess bits are dropped: 0x7F becomes row 0x0F and column 0x07,
        // which is switch 127.
        Packet request;
        // Repeats the address after masking, so a request for channel 0x7F is answered as 0x3F. An
        // analog value is split into its upper and lower five bits: 1023 is 31 * 32 + 31 and gives
        // 1F 1F.
        Packet reply;
    };
    // clang-format off
    const Case cases[] = {
        {"version",                   {0xB0, 0x00, 0x00, 0x00}, {0xC0, 0x02, 0x07, 0x63}},
        {"switch 0 on",               {0xB2, 0x00, 0x00, 0x00}, {0xC2, 0x00, 0x00, 0x01}},
        {"switch 9 on",               {0xB2, 0x01, 0x01, 0x00}, {0xC2, 0x01, 0x01, 0x01}},
        {"switch 8 off",              {0xB2, 0x01, 0x00, 0x00}, {0xC2, 0x01, 0x00, 0x00}},
        {"switch 127 on",             {0xB2, 0x0F, 0x07, 0x00}, {0xC2, 0x0F, 0x07, 0x01}},
        {"row and column masked",     {0xB2, 0x7F, 0x7F, 0x00}, {0xC2, 0x0F, 0x07, 0x01}},
        {"GPIO high, not held",       {0xB1, 0x03, 0x00, 0x00}, {0xC1, 0x03, 0x00, 0x01}},
        {"GPIO low",                  {0xB1, 0x04, 0x00, 0x00}, {0xC1, 0x04, 0x00, 0x00}},
        {"GPIO line masked",          {0xB1, 0x1F, 0x00, 0x00}, {0xC1, 0x0F, 0x00, 0x01}},
        {"analog full scale",         {0xB4, 0x05, 0x00, 0x00}, {0xC4, 0x05, 0x1F, 0x1F}},
        {"analog 37 = 1<<5 | 5",      {0xB4, 0x3F, 0x00, 0x00}, {0xC4, 0x3F, 0x01, 0x05}},
        {"analog channel masked",     {0xB4, 0x7F, 0x00, 0x00}, {0xC4, 0x3F, 0x01, 0x05}},
        {"raw value not in B4",       {0xB4, 0x00, 0x00, 0x00}, {0xC4, 0x00, 0x00, 0x00}},
        {"raw 600 = 18<<5 | 24",      {0xB5, 0x00, 0x00, 0x00}, {0xC5, 0x00, 0x12, 0x18}},
        {"B4 value not in raw",       {0xB5, 0x05, 0x00, 0x00}, {0xC5, 0x05, 0x00, 0x00}},
    };
    // clang-format on
    Bytes requests;
    // The expected log, built along with the requests so that its order is the order of sending.
    std::vector<std::string> rx, tx;
    for (const Case& c : cases) {
        requests.insert(requests.end(), c.request.begin(), c.request.end());
        rx.push_back(hex(c.request));
        tx.push_back(hex(c.reply));
    }
    // All at once: the replies must come back whole and in order.
    s.host.send(requests);
    // Each four-byte request gets a four-byte reply, so the size of the requests is also the
    // number of bytes to wait for.
    const std::vector<Packet> replies = packetsOf(s.host.receive(requests.size()));
    ASSERT_EQ(replies.size(), std::size(cases));
    for (size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(hex(replies[i]), hex(cases[i].reply));
    }
    // Nothing may follow the last expected reply.
    EXPECT_EQ(s.host.drain(), Bytes());

    // Whole lists are compared, so a packet logged twice, left out or out of order fails.
    EXPECT_EQ(s.sim.received(), rx);
    EXPECT_EQ(s.sim.sent(), tx);
    std::ifstream in(s.sim.logPath());
    // Time in seconds with six decimals, the direction, then exactly four bytes in upper-case hex.
    // regex_match has to cover the whole line, so anything after the bytes fails.
    const std::regex format(R"(\d+\.\d{6} (rx|tx)( [0-9A-F]{2}){4})");
    double previous = 0;
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(std::regex_match(line, format)) << line;
        // atof stops at the space after the time. Equal times are fine, since two lines can fall
        // into the same microsecond; going back is not.
        const double seconds = std::atof(line.c_str());
        EXPECT_GE(seconds, previous) << line;
        previous = seconds;
    }
}

// Only whole packets are answered; every other byte gets a log line of its own, so that a
// test sees anything that reached the line besides packets (with --decode as well).
TEST(SimReplies, OnlyWholePacketsCountAndEveryStrayByteIsLogged) {
    REQUIRE_PRIVATE_DEV();
    for (bool decode : {false, true}) {
        SCOPED_TRACE(decode ? "--decode" : "bytes only");
        Session s;
        std::vector<std::string> args = {"--switch-on", "1"};
        if (decode) args.push_back("--decode");
        ASSERT_NO_FATAL_FAILURE(s.start(args));
        // Twenty bytes in one write. Of the five status bytes three complete a packet, which uses
        // twelve bytes; the other eight have to appear as strays.
        s.host.send(Bytes{
            0x05, 0x06,                          // data bytes before any packet
            0xB0, 0x00,                          // cut short by the next status byte
            0xB2, 0x00, 0x01, 0x00, 0x7F, 0x7F,  // no running status after it
            0xB1, 0x03, 0x00, 0x00,              //
            0xB4, 0x01,                          // cut short again
            0xB0, 0x00, 0x00, 0x00,
        });
        EXPECT_EQ(hex(s.host.receive(12)), "C2 00 01 01 C1 03 00 00 C0 01 05 0C");
        EXPECT_EQ(s.host.drain(), Bytes());
        // With --decode a packet's log line carries a description after its bytes, so whole lines
        // are compared only without it.
        if (!decode) {
            EXPECT_EQ(s.sim.received(),
                      (std::vector<std::string>{"B2 00 01 00", "B1 03 00 00", "B0 00 00 00"}));
        }
        EXPECT_EQ(s.sim.strays(),
                  (std::vector<std::string>{"05", "06", "B0", "00", "7F", "7F", "B4", "01"}));
        // Each where it came among the packets: a cut packet's bytes when the status byte cut
        // it. (The replies are logged as they go out, which may be after later requests.)
        std::vector<std::string> received;
        for (const testenv::SimLogLine& line : s.sim.log()) {
            // Eight characters hold either "stray" with its byte or the first three bytes of a
            // packet. Cutting there removes the description added by --decode, and one expected
            // list serves both modes.
            if (line.is("rx")) received.push_back(line.bytes.substr(0, 8));
        }
        EXPECT_EQ(received,
                  (std::vector<std::string>{"stray 05", "stray 06", "stray B0", "stray 00",
                                            "B2 00 01", "stray 7F", "stray 7F", "B1 03 00",
                                            "stray B4", "stray 01", "B0 00 00"}));
    }
}

// Requests before the configured one are logged but get no reply, as when a sub-CPU is not yet
// ready to answer.
TEST(SimVersion, AnswersFromTheConfiguredRequestOn) {
    REQUIRE_PRIVATE_DEV();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool link;
        int requests;
        // Counted from 1, like the value of --version-from.
        int firstAnswered;
    };
    const Case cases[] = {
        {"default", {}, true, 1, 1},
        {"from the third", {"--version-from", "3"}, true, 3, 3},
        {"on the pty itself, no link", {}, false, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        ASSERT_NO_FATAL_FAILURE(s.start(c.args, c.link));
        if (!c.link) {
            EXPECT_FALSE(exists(kDevice));
        }
        for (int n = 1; n <= c.requests; ++n) {
            SCOPED_TRACE(n);
            s.host.send(kVersionRequest);
            if (n < c.firstAnswered) {
                // Checked after each unanswered request, so a late reply to it cannot be taken for
                // the reply to a later one.
                EXPECT_EQ(s.host.drain(), Bytes());
            } else {
                EXPECT_EQ(hex(s.host.receivePacket()), hex(kDefaultVersion));
            }
        }
        EXPECT_EQ(s.sim.received().size(), static_cast<size_t>(c.requests));
        // With three requests and the third as the first one answered, 3 - 3 + 1 = 1 reply.
        EXPECT_EQ(s.sim.sent().size(), static_cast<size_t>(c.requests - c.firstAnswered + 1));
    }
}

// A reply delay must hold back only the output. The test shows that the simulator goes on reading
// while a reply is pending, and that later replies do not overtake it.
TEST(SimReplies, DelayedRepliesKeepTheirOrderWhileRequestsAreRead) {
    REQUIRE_PRIVATE_DEV();
    // Long enough for the test to send the later requests while the first reply waits, also
    // when a loaded machine keeps the test waiting for a while.
    constexpr int kDelayMs = 400;
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.start({"--reply-delay", std::to_string(kDelayMs)}));
    const auto sentAt = testenv::Clock::now();
    s.host.send(kVersionRequest);
    // Waits until the first request has been taken in, so the next two are sent while its reply is
    // already pending instead of arriving together with it.
    ASSERT_TRUE(s.sim.waitForLogged("rx", "B0 00 00 00", 1, kStartMs));
    s.host.send(bytesOf({{0xB2, 0x00, 0x00, 0x00}, {0xB1, 0x00, 0x00, 0x00}}));

    const Packet first = s.host.receivePacket();
    const double firstMs = testenv::msSince(sentAt);
    EXPECT_EQ(hex(first), hex(kDefaultVersion));
    // One millisecond of slack. The clock was read before the request was written, so the time for
    // writing can only lengthen the measured span.
    EXPECT_GE(firstMs, kDelayMs - 1);
    EXPECT_EQ(hex(s.host.receive(8)), "C2 00 00 00 C1 00 00 00");

    // From the simulator's own clock: the delay holds, and the later requests were taken in
    // while the first reply waited.
    const double versionIn = s.firstLoggedAt("rx", "B0 00 00 00");
    const double versionOut = s.firstLoggedAt("tx", "C0 01 05 0C");
    ASSERT_GE(versionIn, 0);
    // Log times are in seconds: 400 ms less half a millisecond is 0.3995.
    EXPECT_GE(versionOut - versionIn, kDelayMs / 1000.0 - 0.0005);
    // B1 was the last request sent. Its line comes before the first reply went out, so reading did
    // not stop during the delay.
    EXPECT_LT(s.firstLoggedAt("rx", "B1 00 00 00"), versionOut);
}

// Requests of every kind with the replies they get from
// --switch-on 5 --ad 7=1000 and the default version.
struct Exchange {
    // All requests end to end, ready for a single write; replies has one hex string for each of
    // them, in the same order.
    Bytes requests;
    std::vector<std::string> replies;
};

// Goes round four kinds of request, so neighbouring replies differ and a lost or swapped one shows
// up in the comparison. The result depends on count alone, which lets repeated runs send the same
// bytes.
Exchange mixedExchange(int count) {
    Exchange exchange;
    for (int i = 0; i < count; ++i) {
        // The remainders keep each address in range: 16 lines, 8 columns, 64 channels. The
        // simulator then has nothing to mask, and the reply can repeat the address as it was sent.
        const auto line = static_cast<unsigned char>(i % 16);
        const auto column = static_cast<unsigned char>(i % 8);
        const auto channel = static_cast<unsigned char>(i % 64);
        Packet request{}, reply{};
        switch (i % 4) {
            case 0:
                request = kVersionRequest;
                reply = kDefaultVersion;
                break;
            case 1:
                request = {0xB2, line, column, 0};
                reply = {0xC2, line, column, line * 8 + column == 5};
                break;
            case 2:
                request = {0xB1, line, 0, 0};
                reply = {0xC1, line, 0, 0};
                break;
            case 3:
                request = {0xB4, channel, 0, 0};
                // 1000 is 31 * 32 + 8, hence 1F 08. Channel 7 first comes up at i = 7, which is of
                // this kind because 7 % 4 is 3.
                reply = channel == 7 ? Packet{0xC4, 7, 0x1F, 0x08} : Packet{0xC4, channel, 0, 0};
                break;
        }
        exchange.requests.insert(exchange.requests.end(), request.begin(), request.end());
        exchange.replies.push_back(hex(reply));
    }
    return exchange;
}

// Adds noise between and around the replies and decodes the line with the reference framer. What
// remains after leaving out packets the host ignores must be exactly the replies a quiet line
// would bring.
TEST(SimNoise, EveryReplyArrivesWholeUnderTheHostsFraming) {
    REQUIRE_PRIVATE_DEV();
    const Exchange exchange = mixedExchange(120);
    // One framer for all seeds: its counters add up over the sessions, so no single seed has to
    // bring every kind of noise.
    testenv::ReferenceFramer framer;
    int ignoredPackets = 0;
    // The last seed is 2^64 - 1, the largest unsigned 64-bit number.
    for (const char* seed : {"1", "2", "42", "65535", "18446744073709551615"}) {
        SCOPED_TRACE(seed);
        Session s;
        ASSERT_NO_FATAL_FAILURE(s.start({"--noise", seed, "--switch-on", "5", "--ad", "7=1000"}));
        s.host.send(exchange.requests);
        // With noise in between, the number of raw bytes is not known beforehand, so the number of
        // replies is given instead.
        const Bytes raw = testenv::receiveActedOn(s.host, exchange.replies.size());
        std::vector<std::string> decoded;
        for (const Packet& packet : framer.feed(raw)) {
            if (testenv::hostActsOn(packet[0])) {
                decoded.push_back(hex(packet));
            } else {
                // A whole packet, but with a status byte the host does not act on: noise that the
                // framing alone cannot remove.
                ++ignoredPackets;
            }
        }
        EXPECT_EQ(decoded, exchange.replies);
        // The log's list of sent packets holds the replies only, without the noise.
        EXPECT_EQ(s.sim.sent(), exchange.replies);
        // 120 replies take 480 bytes; anything above that is added noise.
        EXPECT_GT(raw.size(), 4 * exchange.replies.size());
    }
    // Every kind of noise turned up, so the framing was put to the test.
    EXPECT_GT(framer.cutPackets, 0);
    EXPECT_GT(framer.strayBytes, 0);
    EXPECT_GT(ignoredPackets, 0);
}

TEST(SimNoise, SameSeedSameBytes) {
    REQUIRE_PRIVATE_DEV();
    const Exchange exchange = mixedExchange(40);
    // The lambda returns a value, so gtest's fatal assertions cannot be used in it; the caller
    // asks HasFatalFailure instead. Its session ends on return, which removes the link before the
    // next run makes its own.
    auto run = [&](const char* seed) {
        Session s;
        s.start({"--noise", seed});
        s.host.send(exchange.requests);
        return testenv::receiveActedOn(s.host, exchange.replies.size());
    };
    const Bytes first = run("7");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(run("7"), first);
    // Shows that the seed matters: equal output for 7 twice would also come from noise that
    // ignored it.
    EXPECT_NE(run("8"), first);
}

// The power-off request must wait for the switch scan start, whatever else the host sends before
// it. With --wrong-guard only the last guard byte changes, from 46 to 47.
TEST(SimPowerOff, ScanStartBringsTheRequestWithItsGuard) {
    REQUIRE_PRIVATE_DEV();
    struct Case {
        std::vector<std::string> args;
        Packet request;
    };
    const Case cases[] = {
        {{"--power-off-on-scan"}, kPowerOff},
        {{"--power-off-on-scan", "--wrong-guard"}, {0xB3, 0x50, 0x4F, 0x47}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.request));
        Session s;
        ASSERT_NO_FATAL_FAILURE(s.start(c.args));
        // The host's handshake; nothing but the version reply before the switch scan starts.
        s.host.send(kSerialStart);
        s.host.send(kVersionRequest);
        EXPECT_EQ(hex(s.host.receivePacket()), hex(kDefaultVersion));
        s.host.send(Packet{0xE0, 0x00, 0x0F, 0x00});
        // Neither the serial start nor the E0 packet may set off the request or get an answer.
        EXPECT_EQ(s.host.drain(), Bytes());

        s.host.send(kSwitchScanStart);
        EXPECT_EQ(hex(s.host.receivePacket()), hex(c.request));
        s.host.send(kSwitchScanStart);
        EXPECT_EQ(s.host.drain(), Bytes()) << "sent once only";
    }
}

TEST(SimPowerOff, TimedRequestComesAfterItsTime) {
    REQUIRE_PRIVATE_DEV();
    // Read before the launch, so the simulator's own start-up can only add to the measured time.
    // The check can then fail only if the request came too early.
    const auto startedAt = testenv::Clock::now();
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.start({"--power-off-after", "300"}));
    EXPECT_EQ(hex(s.host.receivePacket(kStartMs)), hex(kPowerOff));
    EXPECT_GE(testenv::msSince(startedAt), 299);
}

// Events go through the switches 0 to 127 and start again, each with the switch's state in the
// last byte. Both ways of starting the stream are tested, then a query while it runs.
TEST(SimEvents, StreamCyclesOverTheSwitchesWithTheirState) {
    REQUIRE_PRIVATE_DEV();
    // The same switches as in the option below: 3 is row 0, column 3; 64 is row 8, column 0; 127
    // is row 15, column 7.
    const std::vector<int> on = {3, 64, 127};
    for (bool afterScan : {true, false}) {
        SCOPED_TRACE(afterScan ? "after the scan start" : "at once");
        Session s;
        std::vector<std::string> args = {"--switch-on", "3,64,127", "--switch-events", "2880"};
        if (afterScan) args.push_back("--events-after-scan");
        ASSERT_NO_FATAL_FAILURE(s.start(args));
        if (afterScan) {
            EXPECT_EQ(s.host.drain(), Bytes());
            s.host.send(kSerialStart);
            EXPECT_EQ(s.host.drain(), Bytes()) << "the serial start is not the switch scan";
            s.host.send(kSwitchScanStart);
        }
        const auto streamAt = testenv::Clock::now();
        const size_t count = 300;
        const std::vector<Packet> events = packetsOf(s.host.receive(4 * count));
        const double streamMs = testenv::msSince(streamAt);
        ASSERT_EQ(events.size(), count);

        // Without --events-after-scan the stream does not wait for the host, so the first event
        // read sets the starting point and only the sequence from there is checked.
        const int first = events[0][1] * 8 + events[0][2];
        if (afterScan) {
            EXPECT_EQ(first, 0);
        }
        for (size_t i = 0; i < count; ++i) {
            // 300 events go round more than twice. From a first index of 0, event 128 is switch 0
            // again and event 299 is switch 43, so the wrap is tested as well.
            const int index = static_cast<int>((first + i) % 128);
            const bool isOn = std::find(on.begin(), on.end(), index) != on.end();
            const Packet expected = {0x80, static_cast<unsigned char>(index / 8),
                                     static_cast<unsigned char>(index % 8), isOn};
            ASSERT_EQ(hex(events[i]), hex(expected)) << "event " << i;
        }
        // Paced, not a burst: 300 events at 2880/s take 104 ms (less a batch).
        if (afterScan) {
            // Only checked after the scan start: otherwise events may already have piled up before
            // the clock was read, and these arrive at once.
            EXPECT_GE(streamMs, 90);
        }

        // A query in the middle of the stream gets its reply among the events.
        s.host.send(Packet{0xB2, 0x08, 0x00, 0x00});
        bool replied = false;
        // Events already on their way come before the reply, so it is looked for among the next
        // packets. The limit ends the loop if it never comes.
        for (int i = 0; i < 2000 && !replied; ++i) {
            const Packet p = s.host.receivePacket();
            ASSERT_TRUE(p[0] == 0x80 || p[0] == 0xC2) << hex(p);
            replied = p[0] == 0xC2;
            if (replied) {
                EXPECT_EQ(hex(p), "C2 08 00 01");
            }
        }
        EXPECT_TRUE(replied);
    }
}

// After the hang-up the host must see a dead line, while the simulator itself stays alive without
// using the processor and keeps its link until it is told to end.
TEST(SimHangUp, HostReadsEndOfFileAndTheSimulatorIdles) {
    REQUIRE_PRIVATE_DEV();
    struct Case {
        std::vector<std::string> args;
        int versionRequests;  // the last one brings the hang-up
    };
    const Case cases[] = {
        {{"--hangup-after", "200"}, 0},
        {{"--hangup-on-version", "2"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Session s;
        ASSERT_NO_FATAL_FAILURE(s.start(c.args));
        for (int n = 1; n <= c.versionRequests; ++n) {
            s.host.send(kVersionRequest);
            // Requests before the last are answered as usual; the last brings the hang-up in place
            // of a reply.
            if (n < c.versionRequests) {
                EXPECT_EQ(hex(s.host.receivePacket()), hex(kDefaultVersion));
            }
        }
        unsigned char byte = 0;
        // A hang-up also makes the descriptor readable, so this waits for it, and the reads below
        // return 0 instead of blocking.
        ASSERT_TRUE(s.host.readable(kStartMs));
        EXPECT_EQ(read(s.host.fd, &byte, 1), 0);
        EXPECT_EQ(read(s.host.fd, &byte, 1), 0) << "end of file for good";
        const ssize_t written = write(s.host.fd, &byte, 1);
        // Saved at once, since the assertions that follow may change errno.
        const int writeError = errno;
        EXPECT_EQ(written, -1);
        EXPECT_EQ(writeError, EIO);

        // A loop that kept polling the closed line would use close to the full 500 ms of processor
        // time.
        EXPECT_LT(idleCpuMs(s.sim.process(), 500), 100);
        EXPECT_FALSE(s.sim.process().hasEnded());
        EXPECT_TRUE(exists(kDevice));
        EXPECT_EQ(s.sim.loggedAt("hangup").size(), 1u);
        // One reply fewer than requests: two requests give one, and the timed case gives none. max
        // keeps 0 requests from turning into -1.
        EXPECT_EQ(s.sim.sent().size(), static_cast<size_t>(std::max(c.versionRequests - 1, 0)));

        s.sim.process().signal(SIGTERM);
        // The process is ended and waited for here, so the session's destructor has nothing left
        // to stop.
        const testenv::ProcessResult result = s.sim.process().wait(kStartMs);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, 0) << result.err;
    }
}

// Turns on the event stream and both kinds of power-off request and also sends two queries, so
// every source of output used here has something to send while the line must stay quiet.
TEST(SimSilent, SendsNothingButStillLogs) {
    REQUIRE_PRIVATE_DEV();
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.start(
        {"--silent", "--switch-events", "2880", "--power-off-after", "0", "--power-off-on-scan"}));
    s.host.send(bytesOf({kSwitchScanStart, kVersionRequest, {0xB2, 0x00, 0x00, 0x00}}));
    EXPECT_EQ(s.host.drain(300), Bytes());
    // The requests are still read and logged, which shows that the simulator was running and
    // merely kept silent.
    EXPECT_EQ(s.sim.received(),
              (std::vector<std::string>{"A0 01 00 01", "B0 00 00 00", "B2 00 00 00"}));
    EXPECT_EQ(s.sim.sent(), std::vector<std::string>());
}

// Covers both signals and the timed end. The link has to be gone once the process has ended.
TEST(SimExit, EndsWithZeroAndRemovesItsLink) {
    REQUIRE_PRIVATE_DEV();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int signal;  // 0: none, it ends by itself
    };
    const Case cases[] = {
        {"SIGTERM", {}, SIGTERM},
        {"SIGINT", {}, SIGINT},
        {"--exit-after", {"--exit-after", "300"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        ASSERT_NO_FATAL_FAILURE(s.start(c.args));
        if (c.signal) {
            // Nothing is going on while it waits for the signal, so it should use hardly any
            // processor time.
            EXPECT_LT(idleCpuMs(s.sim.process(), 500), 100);
            s.sim.process().signal(c.signal);
        }
        const testenv::ProcessResult result = s.sim.process().wait(kStartMs);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        if (!c.signal) {
            // 300 ms less one millisecond of slack. A run ended by a signal has no least duration
            // to check.
            EXPECT_GE(result.wallMs, 299);
        }
        // Looked at before the session is destroyed, so it is the simulator that must have removed
        // the link.
        EXPECT_FALSE(exists(kDevice));
    }
}

// Writes 30000 requests, 120000 bytes, before reading a single reply. The simulator has to keep
// its replies in the meantime and go on reading, or both sides would wait for each other.
TEST(SimOutput, HostThatReadsLateLosesNothing) {
    REQUIRE_PRIVATE_DEV();
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.start({"--switch-on", "0,50,127"}));
    // Far more replies than the pty holds, so the simulator has to wait for the host.
    Bytes requests;
    std::string expected;
    for (int i = 0; i < 30000; ++i) {
        // Row changes fastest, then column, so every 128 requests cover all switches once. For i =
        // 38 this gives row 6, column 2, which is switch 50 and on.
        const auto row = static_cast<unsigned char>(i % 16);
        const auto column = static_cast<unsigned char>((i / 16) % 8);
        const int index = row * 8 + column;
        const Packet request = {0xB2, row, column, 0};
        const Packet reply = {0xC2, row, column, index == 0 || index == 50 || index == 127};
        requests.insert(requests.end(), request.begin(), request.end());
        expected += hex(reply) + "\n";
    }
    // Written without reading; a simulator that blocked on its own writes would stop
    // reading, and these writes would stall.
    fcntl(s.host.fd, F_SETFL, fcntl(s.host.fd, F_GETFL) | O_NONBLOCK);
    size_t written = 0;
    const auto start = testenv::Clock::now();
    // A non-blocking write may take only part of the data, so written moves on by what was
    // accepted. A failed write is tried again until the 30 seconds are over.
    while (written < requests.size() && testenv::msSince(start) < 30000) {
        pollfd waitFor{s.host.fd, POLLOUT, 0};
        // The short timeout lets the loop look at its deadline again even if the line never
        // becomes writable.
        if (poll(&waitFor, 1, 100) <= 0) continue;
        ssize_t n = write(s.host.fd, requests.data() + written, requests.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
    }
    ASSERT_EQ(written, requests.size());
    // Back to blocking mode before the replies are read.
    fcntl(s.host.fd, F_SETFL, fcntl(s.host.fd, F_GETFL) & ~O_NONBLOCK);

    const Bytes replies = s.host.receive(requests.size(), 10000);
    ASSERT_EQ(replies.size(), requests.size());
    std::string got;
    for (const Packet& packet : packetsOf(replies)) got += hex(packet) + "\n";
    // Compared as a bool, because EXPECT_EQ would print both strings on a mismatch, 360000
    // characters each.
    EXPECT_TRUE(got == expected) << "replies differ from the requests' order or content";
}

// Each command line must be refused before the simulator starts its work: exit code 2, nothing on
// stdout, and one line on stderr.
TEST(SimCommandLine, BadOptionsExitWithTwoAndSayWhy) {
    struct Case {
        std::vector<std::string> args;
        const char* named;  // what the message must name
    };
    // clang-format off
    const Case cases[] = {
        {{"--bogus"},                       "--bogus"},
        {{"--link"},                        "--link needs a value"},
        {{"--silent=1"},                    "--silent takes no value"},
        {{"stray"},                         "unexpected argument 'stray'"},
        {{"--log", "-"},                    "--log"},
        {{"--switch-on", "128"},            "'128'"},
        {{"--switch-on", "1,,2"},           "empty item"},
        {{"--switch-on", "-1"},             "'-1'"},
        {{"--firmware-version", "1.5"},     "MAJOR.MINOR.BUILD"},
        {{"--firmware-version", "1.5.128"}, "'128'"},
        {{"--gpio", "16=1"},                "'16'"},
        {{"--gpio", "3=2"},                 "'2'"},
        {{"--gpio", "3"},                   "KEY=VALUE"},
        {{"--ad", "64=1"},                  "'64'"},
        {{"--ad-raw", "1=1024"},            "'1024'"},
        {{"--version-from", "0"},           "--version-from"},
        {{"--hangup-on-version", "0"},      "--hangup-on-version"},
        {{"--switch-events", "0"},          "--switch-events"},
        {{"--reply-delay", "5ms"},          "'5ms'"},
        {{"--noise", "0x"},                 "'0x'"},
        {{"--noise", "1e3"},                "'1e3'"},
        {{"--reply-delay", "60000.001"},    "'60000.001' is not a time in milliseconds (0..60000)"},
        {{"--exit-after", "86400001"},      "(0..86400000)"},
        {{"--power-off-after", "1.2.3"},    "'1.2.3'"},
        {{"--hangup-after", "."},           "'.'"},
        {{"-x"},                            "unknown option -x"},
        {{"-dx"},                           "unknown option -x"},
        {{"--lin"},                         "unknown or ambiguous option '--lin'"},
        {{"--help=1"},                      "--help takes no value"},
        {{"--exit-after", ""},              "--exit-after"},
        {{"--connect", "/tmp/s", "--silent"}, "--connect takes no other option"},
        {{"--silent", "switch", "1", "on"}, "unexpected argument 'switch'"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> argv = {testenv::programPath("vantorel-subcpu-sim")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        testenv::Process sim;
        ASSERT_EQ(sim.start(argv), "");
        const testenv::ProcessResult result = sim.wait(kStartMs);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
        // The message must also point to --help, whatever the mistake was.
        EXPECT_NE(result.err.find("--help"), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
}

// One convention for every option: getopt_long's forms, numbers in decimal or hexadecimal,
// times with a fraction.
TEST(SimCommandLine, EveryFormOfAnOptionIsTakenAlike) {
    REQUIRE_PRIVATE_DEV();
    struct Case {
        std::vector<std::string> args;
        // Chosen so that the reply shows the value that was understood: 17 and 0x11 are both row
        // 2, column 1, since 2 * 8 + 1 is 17. The delay cases show only that the option is
        // accepted; their waiting is measured after the loop.
        Packet request;
        const char* reply;
    };
    // clang-format off
    const Case cases[] = {
        {{"--switch-on", "17"},              {0xB2, 0x02, 0x01, 0x00}, "C2 02 01 01"},
        {{"--switch-on=0x11"},               {0xB2, 0x02, 0x01, 0x00}, "C2 02 01 01"},
        {{"--switch-o", "0X11"},                 {0xB2, 0x02, 0x01, 0x00}, "C2 02 01 01"},
        {{"--firm=0x2.7.0x63"},              {0xB0, 0x00, 0x00, 0x00}, "C0 02 07 63"},
        {{"--ad", "0x3F=0x3FF"},             {0xB4, 0x3F, 0x00, 0x00}, "C4 3F 1F 1F"},
        {{"--reply-delay", ".5"},            {0xB1, 0x00, 0x00, 0x00}, "C1 00 00 00"},
        {{"--reply-delay=1.", "-dr"},        {0xB1, 0x00, 0x00, 0x00}, "C1 00 00 00"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Session s;
        ASSERT_NO_FATAL_FAILURE(s.start(c.args));
        EXPECT_EQ(s.ask(c.request), c.reply);
    }
    // The bundled -dr: decoded log lines (and the line rate, which a single reply does not
    // show); the fractions: the replies waited.
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.start({"-dr", "--reply-delay", "2.5"}));
    EXPECT_EQ(s.ask({0xB0, 0x00, 0x00, 0x00}), "C0 01 05 0C");
    // The log is read only once the reply's line has arrived, since both lines are needed below.
    ASSERT_TRUE(s.sim.waitForLogged("tx", "C0", 1, kStartMs));
    const std::vector<testenv::SimLogLine> log = s.sim.log();
    ASSERT_EQ(log.size(), 2u);
    // Two spaces separate the bytes from the description that -d adds.
    EXPECT_EQ(log[0].bytes, "B0 00 00 00  version request");
    // 2.5 ms in seconds. The slack of one microsecond is the last decimal of the log's times,
    // where rounding can take away one unit.
    EXPECT_GE(log[1].seconds - log[0].seconds, 0.0025 - 0.000001);
}

TEST(SimCommandLine, VersionNamesTheSimulatorAndTheProjectsVersion) {
    for (const char* option : {"--version", "-V"}) {
        SCOPED_TRACE(option);
        testenv::Process sim;
        ASSERT_EQ(sim.start({testenv::programPath("vantorel-subcpu-sim"), option}), "");
        const testenv::ProcessResult result = sim.wait(kStartMs);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, 0);
        // Neighbouring string literals are joined by the compiler, so VANTOREL_VERSION has to be
        // defined as a quoted string.
        EXPECT_EQ(result.out, "vantorel-subcpu-sim " VANTOREL_VERSION "\n");
        EXPECT_EQ(result.err, "");
    }
}

TEST(SimCommandLine, HelpNamesEveryOption) {
    testenv::Process sim;
    ASSERT_EQ(sim.start({testenv::programPath("vantorel-subcpu-sim"), "--help"}), "");
    const testenv::ProcessResult result = sim.wait(kStartMs);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    for (const char* option : {"--link",
                               "--log",
                               "--decode",
                               "--capture",
                               "--replay",
                               "--speed",
                               "--loop",
                               "--control",
                               "--scenario",
                               "--connect",
                               "--line-rate",
                               "--switch-on",
                               "--firmware-version",
                               "--gpio",
                               "--ad",
                               "--ad-raw",
                               "--silent",
                               "--version-from",
                               "--reply-delay",
                               "--noise",
                               "--switch-events",
                               "--events-after-scan",
                               "--power-off-after",
                               "--power-off-on-scan",
                               "--wrong-guard",
                               "--hangup-after",
                               "--hangup-on-version",
                               "--exit-after",
                               "--help",
                               "--version"}) {
        EXPECT_NE(result.out.find(std::string(option) + " "), std::string::npos) << option;
    }
}

}  // namespace
