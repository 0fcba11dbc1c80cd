/*
 * Tests the start-up handshake, in which the driver sends a version request and waits, up to 21
 * times, until a version is stored. Requests go from the test's own thread to a responder thread
 * at the far end of the pseudo-terminal, and the reply comes back through the driver's receive
 * thread, which stores it. Log text, elapsed time and the number of requests show how many
 * attempts were made.
 */
#include <atomic>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <thread>

#include "subcpu/cSubcpuDriver.h"

#include "base/cLog.h"

#include "tests/support/PanelRun.h"
#include "tests/support/Process.h"
#include "tests/support/TestEnv.h"

using testenv::requestLines;

namespace {

using Bytes = std::vector<unsigned char>;

const Bytes kVersionRequest = {0xB0, 0x00, 0x00, 0x00};

// Plays a sub-CPU that answers version requests from the Nth on (0: never) and counts them.
// Its thread runs at the priority of independent hardware, so that it answers in time on a
// loaded machine, as the real sub-CPU does.
class VersionResponder {
  public:
    VersionResponder(const testenv::DevicePty& device, int answerFrom, Bytes reply)
        : device_(device), answerFrom_(answerFrom), reply_(std::move(reply)) {
        // Started in the body, when all members that run() uses have been initialised.
        thread_ = std::thread([this] { run(); });
    }
    // The join is required: destroying a std::thread that is still joinable ends the program.
    ~VersionResponder() {
        stop_ = true;
        thread_.join();
    }
    int requests() const { return requests_; }
    bool onlyVersionRequests() const { return onlyVersionRequests_; }

  private:
    void run() {
        sched_param param{};
        param.sched_priority = testenv::kPeerPriority;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        while (!stop_) {
            // The bounded wait lets the loop see stop_ even when the line is silent.
            Bytes packet = device_.receive(4, 20);
            if (packet.empty()) continue;
            // Cleared before the count goes up, so a test that has seen the count also sees the
            // verdict on that packet.
            if (packet != kVersionRequest) onlyVersionRequests_ = false;
            // The second condition keeps 0 silent, since any count is at least 0. With 3, requests
            // 1 and 2 go unanswered and each later one gets the reply.
            if (++requests_ >= answerFrom_ && answerFrom_ > 0) device_.send(reply_);
        }
    }

    const testenv::DevicePty& device_;
    const int answerFrom_;
    const Bytes reply_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::atomic<bool> onlyVersionRequests_{true};
    std::thread thread_;
};

class HandshakeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PRIVATE_DEV();
        REQUIRE_REALTIME();
        ASSERT_EQ(device.create(), "");
        cLog::getInstance()->setLogLevel(cLog::LOG_INFO);
        driver.OpenPort(&port, SUBCPU_BAUD_115200);
        driver.setThreadPriority(5);
    }
    // The receive thread uses the port and the delegate, so it must have ended before the members
    // are destroyed.
    void TearDown() override {
        driver.stopThread();
        driver.waitThreadTermination();
    }
    // The delegate is set before the thread starts, so no packet can arrive ahead of it. It may be
    // null.
    void startReceiving(cSubcpuDelegate* receiver) {
        driver.SetDelegate(receiver);
        ASSERT_EQ(driver.startThread(), 0);
    }

    testenv::DevicePty device;
    cSerialPort port;
    cSubcpuDriver driver;
    cSubcpuDelegate delegate;
};

TEST_F(HandshakeTest, GivesUpAfter21SilentAttempts) {
    startReceiving(&delegate);
    VersionResponder silent(device, 0, {});
    testenv::StderrCapture log;
    auto start = testenv::Clock::now();
    EXPECT_FALSE(driver.CheckSubcpuReady());
    double elapsed = testenv::msSince(start);
    EXPECT_EQ(log.text(), requestLines(21));
    // 21 waits of 50 ms make 1050 ms; one is taken off as tolerance.
    EXPECT_GE(elapsed, 21 * 50 - 1);
    EXPECT_LT(elapsed, 2500);
    // The last request went out before the last wait; no other follows it.
    EXPECT_TRUE(testenv::eventually([&] { return silent.requests() >= 21; }, 2000));
    EXPECT_EQ(silent.requests(), 21);
    EXPECT_TRUE(silent.onlyVersionRequests());
    EXPECT_FALSE(driver.subcpuReady);
    EXPECT_EQ(driver.versionMajor, -1);
}

// The reply bytes 1, 5 and 12 are logged with padding, as 1.05 b012.
TEST_F(HandshakeTest, ReadyWhenTheReplyArrivesDuringTheThirdWait) {
    startReceiving(&delegate);
    VersionResponder late(device, 3, {0xC0, 0x01, 0x05, 0x0C});
    testenv::StderrCapture log;
    EXPECT_TRUE(driver.CheckSubcpuReady());
    EXPECT_EQ(log.text(), requestLines(3) + "   >>> SUBCPU READY: Version 1.05 b012 \n\n");
    EXPECT_EQ(late.requests(), 3);
    EXPECT_TRUE(driver.subcpuReady);
}

TEST_F(HandshakeTest, AStoredVersionStillCostsOneRequestAndOneWait) {
    startReceiving(&delegate);
    VersionResponder prompt(device, 1, {0xC0, 0x02, 0x00, 0x7F});
    ASSERT_TRUE(driver.CheckSubcpuReady());
    // Capturing begins after the first handshake, so the log holds the second one alone.
    testenv::StderrCapture log;
    auto start = testenv::Clock::now();
    EXPECT_TRUE(driver.CheckSubcpuReady());
    EXPECT_GE(testenv::msSince(start), 49);
    EXPECT_EQ(log.text(), testenv::kRequestLine + "   >>> SUBCPU READY: Version 2.00 b127 \n\n");
}

// The replies do arrive, but without a delegate nothing is decoded, so all 21 attempts are used
// up.
TEST_F(HandshakeTest, AnAnswerIsNotStoredWithoutADelegate) {
    startReceiving(nullptr);
    VersionResponder eager(device, 1, {0xC0, 0x01, 0x05, 0x0C});
    testenv::StderrCapture log;
    EXPECT_FALSE(driver.CheckSubcpuReady());
    EXPECT_EQ(log.text(), requestLines(21));
    EXPECT_EQ(driver.versionMajor, -1);
}

// No receive thread is started here; TearDown still stops and awaits the driver.
TEST_F(HandshakeTest, WithoutAnOpenPortItLogsAndWaitsButSendsNothing) {
    port.Close();
    testenv::StderrCapture log;
    auto start = testenv::Clock::now();
    EXPECT_FALSE(driver.CheckSubcpuReady());
    EXPECT_GE(testenv::msSince(start), 21 * 50 - 1);
    EXPECT_EQ(log.text(), requestLines(21));
    EXPECT_EQ(device.drain(20), Bytes{});
}

}  // namespace
