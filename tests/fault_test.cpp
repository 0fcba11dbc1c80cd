// Faults survived: a misbehaving or vanishing sub-CPU, a wrong device, no real-time rights,
// signals, and a long noisy line. Each run is bounded in time and checked for its exit, its
// output and the CPU it burns.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <signal.h>
#include <unistd.h>

#include "subcpu/cSubcpuDriver.h"

#include "serial/cSerialPort.h"

#include "tests/support/PanelRun.h"
#include "tests/support/RecordingDelegate.h"
#include "tests/support/ReferenceFramer.h"
#include "tests/support/SimulatedSubcpu.h"
#include "tests/support/TestEnv.h"

namespace {

using testenv::expectCleanExit;
using testenv::requestLines;
using testenv::runPanel;
using testenv::startPanel;

class Faults : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PRIVATE_DEV();
        REQUIRE_REALTIME();
    }
    // CPU the running process uses over the next periodMs, as a share of one core.
    static double cpuShareOver(const testenv::Process& process, int periodMs) {
        return testenv::idleCpuMs(process, periodMs) / periodMs;
    }

    testenv::SimulatedSubcpu sim;
};

TEST_F(Faults, VersionAnsweredOnlyAtTheTenthRequest) {
    ASSERT_EQ(sim.start({"--version-from", "10", "--switch-on", "3,17"}), "");
    auto run = runPanel({});
    expectCleanExit(run);
    EXPECT_EQ(run.out, "(3,17)\n");
    EXPECT_EQ(run.err, requestLines(10) + testenv::kReadyLine);
    EXPECT_GE(run.wallMs, testenv::leastQueryMs(10));
}

TEST_F(Faults, RepliesLaterThanTheWaitReadAsOff) {
    // Seconds beyond the tool's 50 ms: a busy host can hold the tool up at a wake-up for most
    // of a second, and then replies that far late must still read as off. (The version is
    // that late too, so the handshake runs out of attempts.)
    ASSERT_EQ(sim.start({"--reply-delay", "2000", "--switch-on", "3,17"}), "");
    auto run = runPanel({});
    expectCleanExit(run);
    EXPECT_EQ(run.out, "\n");
}

TEST_F(Faults, HangUpDuringThePowerOffWaitNeitherEndsItNorSpins) {
    ASSERT_EQ(sim.start({"--hangup-after", "500"}), "");
    testenv::Process panel;
    ASSERT_EQ(startPanel(panel, {"-w"}), "");
    ASSERT_TRUE(sim.waitForLogged("hangup", "", 1, testenv::kPanelBoundMs));
    EXPECT_FALSE(panel.hasEnded());
    // After the hang-up every read fails at once; the receive thread must not spin on it.
    EXPECT_LT(cpuShareOver(panel, 3000), 0.05);
    EXPECT_FALSE(panel.hasEnded());
    panel.signal(SIGTERM);
    auto run = panel.wait(testenv::kPanelBoundMs);
    EXPECT_EQ(run.signal, SIGTERM);
    EXPECT_EQ(run.out, "");
}

// The device goes and comes back (a board's UART re-probed, a USB adapter re-plugged): the
// power-off wait says so once, opens the line again and brings the link up anew, so that the
// power switch still works.
TEST_F(Faults, PowerOffWaitOutlastsAHangUpAndTheDeviceComingBack) {
    ASSERT_EQ(sim.start({"--hangup-after", "500"}), "");
    testenv::Process panel;
    ASSERT_EQ(startPanel(panel, {"-w"}), "");
    ASSERT_TRUE(sim.waitForLogged("hangup", "", 1, testenv::kPanelBoundMs));
    const std::string hungUp =
        "Vantorel: [WARNING] /dev/ttymxc2 hung up; waiting for it to come back\n";
    ASSERT_TRUE(
        testenv::eventually([&] { return panel.stderrText().find(hungUp) != std::string::npos; },
                            testenv::kPanelBoundMs));
    sim.stop();

    testenv::SimulatedSubcpu back;
    ASSERT_EQ(back.start({}), "");
    // The whole start-up again, on the new line.
    EXPECT_EQ(back.receivedWithOneVersionRequest(testenv::startUp("E0 00 07 00")),
              testenv::startUp("E0 00 07 00"));
    EXPECT_FALSE(panel.hasEnded());
    EXPECT_EQ(back.command("poweroff"), "ok");
    auto run = panel.wait(testenv::kPanelBoundMs);
    expectCleanExit(run);
    EXPECT_EQ(run.out, "");
    const size_t first = run.err.find(hungUp);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(run.err.find(hungUp, first + 1), std::string::npos) << run.err;
}

TEST_F(Faults, HangUpDuringTheHandshake) {
    ASSERT_EQ(sim.start({"--hangup-on-version", "1", "--switch-on", "3"}), "");
    auto run = runPanel({});
    expectCleanExit(run);
    EXPECT_EQ(run.out, "\n");
    EXPECT_EQ(run.err, requestLines(testenv::kVersionAttempts) + testenv::kNoAnswerLine);
    EXPECT_LT(run.cpuMs, run.wallMs * 0.3) << "the receive thread spun after the hang-up";
}

// A device path that opens but is no terminal: configuration fails silently, reads find
// end of file at once, and the tool must neither crash nor spin.
TEST_F(Faults, DeviceThatIsNotATerminal) {
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"regular file", [] { close(open(cSerialPort::kDevicePath, O_CREAT | O_WRONLY, 0600)); }},
        {"/dev/null", [] { ASSERT_EQ(symlink("/dev/null", cSerialPort::kDevicePath), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(cSerialPort::kDevicePath);
        c.make();
        auto run = runPanel({});
        expectCleanExit(run);
        EXPECT_EQ(run.out, "\n");
        EXPECT_EQ(run.err, testenv::kNotATerminalLine + requestLines(testenv::kVersionAttempts));
        EXPECT_LT(run.cpuMs, run.wallMs * 0.3);

        testenv::Process waiting;
        ASSERT_EQ(startPanel(waiting, {"-w"}), "");
        // Past the handshake, in the wait.
        ASSERT_TRUE(testenv::eventually(
            [&] {
                return testenv::requestLineCount(waiting.stderrText()) == testenv::kVersionAttempts;
            },
            testenv::kPanelBoundMs));
        EXPECT_FALSE(waiting.hasEnded());
        EXPECT_LT(cpuShareOver(waiting, 2000), 0.05);
        waiting.signal(SIGKILL);
        waiting.wait(testenv::kPanelBoundMs);
    }
    unlink(cSerialPort::kDevicePath);
}

TEST_F(Faults, SignalsEndThePowerOffWaitPromptly) {
    ASSERT_EQ(sim.start({}), "");
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        testenv::Process panel;
        ASSERT_EQ(startPanel(panel, {"--wait-poweroff"}), "");
        // Past the handshake, in the wait.
        ASSERT_TRUE(testenv::eventually(
            [&] { return panel.stderrText().find(testenv::kReadyLine) != std::string::npos; },
            testenv::kPanelBoundMs));
        ASSERT_FALSE(panel.hasEnded());
        auto sent = testenv::Clock::now();
        panel.signal(sig);
        auto run = panel.wait(testenv::kPanelBoundMs);
        EXPECT_LT(testenv::msSince(sent), 1000);
        // The default action: the process ends by the signal, having printed nothing.
        EXPECT_FALSE(run.exited);
        EXPECT_EQ(run.signal, sig);
        EXPECT_EQ(run.out, "");
    }
}

// A reference for the soak: the packets whose four bytes arrive uninterrupted, decoded for
// the few codes the stream uses.
std::vector<std::string> expectedCalls(const testenv::Bytes& stream) {
    std::vector<std::string> calls;
    testenv::ReferenceFramer framer;
    for (const testenv::Packet& packet : framer.feed(stream)) {
        const int row = packet[1] & 0x0F, column = packet[2] & 0x07, on = packet[3] & 1;
        const std::string where = "(" + std::to_string(row) + "," + std::to_string(column) + ")";
        if (packet[0] == 0x80)
            calls.push_back((on ? "SwitchOn" : "SwitchOff") + where + " img=" + std::to_string(on));
        if (packet[0] == 0xC2) {
            calls.push_back((on ? "ReplySwitchOn" : "ReplySwitchOff") + where +
                            " img=" + std::to_string(on));
        }
        if (packet[0] == 0xB3 && packet[1] == 0x50 && packet[2] == 0x4F && packet[3] == 0x46) {
            calls.push_back("RequestPowerOff()");
        }
    }
    return calls;
}

// A long random stream: valid packets, stray data bytes, cut packets, unknown codes and
// power-off requests with right and wrong guards, fed to the receive thread at its real-time
// priority through the pseudo-terminal.
TEST(Soak, EveryUninterruptedPacketIsDecodedAndNoOther) {
    REQUIRE_PRIVATE_DEV();
    REQUIRE_REALTIME();
    std::mt19937 random(20261216);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const unsigned char codes[] = {0x80, 0xC2, 0x82, 0xB3, 0xFF, 0xA0};
    std::vector<unsigned char> stream;
    const size_t length = testenv::emulated() ? 100000 : 1000000;
    while (stream.size() < length) {
        switch (pick(5)) {
            case 0:  // stray data bytes
                for (int i = pick(4); i >= 0; --i)
                    stream.push_back(static_cast<unsigned char>(pick(0x80)));
                break;
            case 1:  // a packet cut short
                stream.push_back(codes[pick(6)]);
                for (int i = pick(3); i > 0; --i)
                    stream.push_back(static_cast<unsigned char>(pick(0x80)));
                break;
            case 2:  // a power-off request, its guard right or one byte off
                stream.insert(stream.end(), {0xB3, 0x50, 0x4F,
                                             static_cast<unsigned char>(pick(2) ? 0x46 : 0x47)});
                break;
            default:  // a whole packet
                stream.push_back(codes[pick(6)]);
                for (int i = 0; i < 3; ++i)
                    stream.push_back(static_cast<unsigned char>(pick(0x80)));
                break;
        }
    }
    stream.insert(stream.end(), {0x81, 0x0F, 0x00, 0x00});  // the end marker

    testenv::DevicePty device;
    ASSERT_EQ(device.create(), "");
    cSerialPort port;
    cSubcpuDriver driver;
    testenv::RecordingDelegate recorder(driver);
    driver.OpenPort(&port, SUBCPU_BAUD_115200);
    driver.SetDelegate(&recorder);
    driver.setThreadPriority(5);
    ASSERT_EQ(driver.startThread(), 0);
    // Written in pieces of random size, as a UART delivers them.
    for (size_t sent = 0; sent < stream.size();) {
        const size_t piece = std::min(stream.size() - sent, static_cast<size_t>(1 + pick(64)));
        device.send(std::vector<unsigned char>(stream.begin() + static_cast<long>(sent),
                                               stream.begin() + static_cast<long>(sent + piece)));
        sent += piece;
    }
    const auto calls = recorder.takeUntil("Encoder(15,0)", 120000);
    driver.stopThread();
    driver.waitThreadTermination();
    const auto expected = expectedCalls(stream);
    EXPECT_GT(expected.size(), length / 40);
    EXPECT_EQ(calls, expected);
}

}  // namespace
