// The tools started with standard input, output or error closed (`prog >&-`): the serial device
// must never become one of those descriptors, so only packets reach the line, and output that
// has nowhere to go is reported as lost instead of vanishing.
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/PanelRun.h"
#include "tests/support/Process.h"
#include "tests/support/SimulatedSubcpu.h"
#include "tests/support/TestEnv.h"

namespace {

using Packets = std::vector<std::string>;

constexpr int kNoneClosed = -1;

struct Case {
    int closed;  // the descriptor closed at the start, or kNoneClosed
    int status;
    const char* out;
    const char* errHas;  // a text that standard error must contain; "" for nothing
};

const char* nameOf(int fd) {
    switch (fd) {
        case STDIN_FILENO:
            return "standard input closed";
        case STDOUT_FILENO:
            return "standard output closed";
        case STDERR_FILENO:
            return "standard error closed";
        default:
            return "all open";
    }
}

// Runs program with args against a simulator with switches 3 and 17 on, the descriptor of
// c closed, and checks its ending and that the line carried exactly the packets wire.
void runWithClosed(const std::string& program, const std::vector<std::string>& args, const Case& c,
                   const Packets& wire) {
    SCOPED_TRACE(nameOf(c.closed));
    testenv::SimulatedSubcpu sim;
    ASSERT_EQ(sim.start({"--switch-on", "3,17"}), "");
    std::vector<std::string> argv = {testenv::programPath(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    testenv::Process process;
    const int closed = c.closed;
    ASSERT_EQ(process.start(argv,
                            [closed] {
                                if (closed != kNoneClosed) close(closed);
                            }),
              "");
    const testenv::ProcessResult run = process.wait(testenv::kPanelBoundMs);
    EXPECT_FALSE(run.timedOut);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    if (c.closed == STDERR_FILENO) {
        EXPECT_EQ(run.err, "");
    }
    EXPECT_NE(run.err.find(c.errHas), std::string::npos) << run.err;
    // The program has ended, so everything it wrote has been logged by now.
    EXPECT_EQ(testenv::oneVersionRequest(sim.received()), wire);
    EXPECT_EQ(sim.strays(), Packets()) << "bytes that are no packet reached the line";
}

TEST(ClosedStreams, SwitchQuerySendsOnlyPacketsAndReportsALostAnswer) {
    REQUIRE_PRIVATE_DEV();
    REQUIRE_REALTIME();
    // clang-format off
    const Case cases[] = {
        {kNoneClosed,   0, "(3,17)\n", ""},
        {STDIN_FILENO,  0, "(3,17)\n", ""},
        {STDOUT_FILENO, 1, "",         "Vantorel: [ERROR] cannot write the switch list: Bad file descriptor\n"},
        {STDERR_FILENO, 0, "(3,17)\n", ""},
    };
    // clang-format on
    Packets wire = testenv::startUp("E0 00 07 00");
    const Packets requests = testenv::switchRequests(64);
    wire.insert(wire.end(), requests.begin(), requests.end());
    for (const Case& c : cases) runWithClosed("vantorel-panel", {}, c, wire);
}

TEST(ClosedStreams, PanelctlSendsOnlyPacketsAndReportsALostAnswer) {
    REQUIRE_PRIVATE_DEV();
    REQUIRE_REALTIME();
    const char* info = "device: /dev/ttymxc2\nanswered: yes\nversion: 1.5.12\n";
    // clang-format off
    const Case cases[] = {
        {kNoneClosed,   0, info, ""},
        {STDIN_FILENO,  0, info, ""},
        {STDOUT_FILENO, 1, "",   "vantorel-panelctl: cannot write the output: Bad file descriptor\n"},
        {STDERR_FILENO, 0, info, ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        runWithClosed("vantorel-panelctl", {"-v", "info"}, c, {"A0 20 00 01", "B0 00 00 00"});
    }
}

}  // namespace
