// The simulated sub-CPU at the real line rate (--line-rate): 115200 bit/s, 8N1, at most
// 11,520 bytes a second each way, measured on the simulator's own log.
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/HostLine.h"
#include "tests/support/PanelRun.h"
#include "tests/support/SimSession.h"
#include "tests/support/SimulatedSubcpu.h"
#include "tests/support/TestEnv.h"

namespace {

using testenv::Bytes;
using testenv::hex;

constexpr double kLineRate = 11520;  // bytes per second: 115200 bit/s, ten bits a byte
constexpr int kBoundMs = 20000;

// Bytes per second between the packet least held up among the first quarter and the one
// least held up among the last quarter. A wake-up that a loaded machine delays stamps the
// packets due meanwhile late, all at once (they have crossed by then); the packets stamped on
// time lie on the line's own schedule, so the rate between two of them is the line's rate,
// however the ones in between were held up.
double rateOf(const std::vector<double>& times) {
    const size_t quarter = times.size() / 4;
    if (quarter == 0) return 0;
    auto leastHeldUp = [&times](size_t from, size_t to) {
        size_t best = from;
        for (size_t k = from; k < to; ++k) {
            const double lateness = times[k] - 4.0 * static_cast<double>(k) / kLineRate;
            if (lateness < times[best] - 4.0 * static_cast<double>(best) / kLineRate) best = k;
        }
        return best;
    };
    const size_t first = leastHeldUp(0, quarter);
    const size_t last = leastHeldUp(times.size() - quarter, times.size());
    if (times[last] <= times[first]) return 1e12;  // taken all at once
    return 4.0 * static_cast<double>(last - first) / (times[last] - times[first]);
}

TEST(SimLineRate, BothDirectionsKeepToTheUartsPace) {
    REQUIRE_PRIVATE_DEV();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        double minRate, maxRate;  // bytes per second, each way
    };
    const Case cases[] = {
        // A few percent: the packets stamped on time are stamped a wake-up late.
        {"at line rate", {"--line-rate"}, kLineRate * 0.97, kLineRate * 1.03},
        {"immediate without it", {}, kLineRate * 2, 1e12},
    };
    // 1024 requests: 4096 bytes, 0.36 s each way at line rate.
    constexpr int kRequests = 1024;
    Bytes requests;
    std::string replies;
    for (int i = 0; i < kRequests; ++i) {
        const auto row = static_cast<unsigned char>(i % 16);
        const auto column = static_cast<unsigned char>(i / 16 % 8);
        const testenv::Packet request = {0xB2, row, column, 0};
        const testenv::Packet reply = {0xC2, row, column, row * 8 + column == 5};
        requests.insert(requests.end(), request.begin(), request.end());
        replies += hex(reply) + " ";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testenv::SimSession s;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--switch-on", "5"});
        ASSERT_NO_FATAL_FAILURE(s.start(args));
        // Written all at once by one thread while this one reads: full duplex, as on a UART.
        std::thread writer([&s, &requests] { s.host.send(requests); });
        const Bytes received = s.host.receive(requests.size(), kBoundMs);
        writer.join();
        ASSERT_EQ(hex(received) + " ", replies);

        const std::vector<testenv::SimLogLine> log = s.sim.log();
        const double in = rateOf(testenv::timesOf(log, "rx", "B2"));
        const double out = rateOf(testenv::timesOf(log, "tx", "C2"));
        EXPECT_GE(in, c.minRate);
        EXPECT_LE(in, c.maxRate);
        EXPECT_GE(out, c.minRate);
        EXPECT_LE(out, c.maxRate);
        RecordProperty(std::string(c.what) + " rx B/s", std::to_string(in));
        RecordProperty(std::string(c.what) + " tx B/s", std::to_string(out));
    }
}

TEST(SimLineRate, QueriesPrintTheRightSwitchesAtTheRealLineRate) {
    REQUIRE_PRIVATE_DEV();
    REQUIRE_REALTIME();
    struct Case {
        std::vector<std::string> args;
        const char* switchesOn;
        const char* out;
        int requests;
    };
    // Switches early in the scan for the long query: the reply to the last of its 128
    // requests crosses about 45 ms after the first request, 5 ms before the tool's wait ends
    // (tools/line-rate-margin gives that figure), and a loaded host's kernel now and then
    // passes a pseudo-terminal's bytes on later than that.
    const Case cases[] = {
        {{}, "3,17,40,100,127", "(3,17,40)\n", 64},
        {{"-s", "16"}, "3,17,40", "(3,17,40)\n", 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requests);
        testenv::SimulatedSubcpu sim;
        ASSERT_EQ(sim.start({"--line-rate", "--switch-on", c.switchesOn}), "");
        const testenv::ProcessResult run = testenv::runPanel(c.args);
        testenv::expectCleanExit(run);
        EXPECT_EQ(run.out, c.out);
        // The requests really crossed at line rate: they took a good part of their wire time
        // (22 or 44 ms) to come in, where immediate delivery takes them in well under a
        // millisecond. (A loaded machine can stamp the first ones late, so not all of it.)
        // The version requests are not counted: a loaded machine can make the handshake
        // take two.
        // A simulator that a loaded machine held up takes the last ones after the tool has gone.
        sim.waitForLogged("rx", "B2", static_cast<size_t>(c.requests), kBoundMs);
        const std::vector<double> requests = sim.loggedAt("rx", "B2");
        ASSERT_EQ(requests.size(), static_cast<size_t>(c.requests));
        const double wireTime = 4.0 * (c.requests - 1) / kLineRate;
        EXPECT_GE(requests.back() - requests.front(), wireTime / 2);
    }
}

}  // namespace
