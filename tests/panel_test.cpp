/*
 * Drives the panel service inside the test process and checks it from both ends: the packets a
 * simulated sub-CPU logged, and the callbacks a recording panel received. A service test starts
 * the simulator first, then the service through newPanel or the facade's init, because the
 * handshake and scan set-up go out during that call. Callbacks come in while the test body runs,
 * so results that depend on them are polled with eventually. The service pointer, the power-off
 * flag, the scan line count and the facade are process-wide state, which the fixture resets before
 * and tears down after its tests.
 */
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <sched.h>
#include <set>

#include "panel/PanelGlobals.h"
#include "panel/cPanel.h"
#include "panel/cSubcpuManager.h"

#include "base/cLog.h"

#include "tests/support/PanelRun.h"
#include "tests/support/SimulatedSubcpu.h"
#include "tests/support/TestEnv.h"

namespace {

using Packets = std::vector<std::string>;
using testenv::repeat;

// Records what the service reports, as "switch 29 on" and "reply 127 off".
class RecordingPanel : public cPanelCallback {
  public:
    void onSwitchEvent(int index, bool on) override { record("switch", index, on); }
    void onReplySwitchEvent(int index, bool on) override { record("reply", index, on); }
    void onRequestPowerOff() override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.insert("power-off");
    }
    bool saw(const std::string& event) {
        // Callbacks may insert while the test body polls, so readers take the same lock as the
        // writers.
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.count(event) != 0;
    }
    bool sawAnything() {
        std::lock_guard<std::mutex> lock(mutex_);
        return !events_.empty();
    }

  private:
    void record(const char* kind, int index, bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.insert(std::string(kind) + " " + std::to_string(index) + (on ? " on" : " off"));
    }
    std::mutex mutex_;
    // A set keeps a repeated event once, so tests can ask whether something was reported, but not
    // how often or in which order.
    std::set<std::string> events_;
};

using testenv::eventually;

TEST(Facade, WithoutAServiceEveryQueryIsNeutralAndNothingSleeps) {
    cPanel* panel = cPanel::getInstance();
    EXPECT_EQ(panel, cPanel::getInstance());
    auto start = testenv::Clock::now();
    panel->requestSwitchStatus(5, 500);
    // The bound is half of the 500 passed above, so a call that slept for that many milliseconds
    // would fail here.
    EXPECT_LT(testenv::msSince(start), 250);
    EXPECT_FALSE(panel->getSwitchStatus(5));
    EXPECT_EQ(panel->getSubcpuVersionMajor(), -1);
    EXPECT_EQ(panel->getSubcpuVersionMinor(), -1);
    EXPECT_EQ(panel->getSubcpuVersionBuild(), -1);
    panel->onRequestPowerOff();
    EXPECT_TRUE(powerOff);
    cPanel::destroy();
    cPanel::destroy();  // no instance: nothing to do
    // A fresh instance, again without a service.
    EXPECT_FALSE(cPanel::getInstance()->getSwitchStatus(5));
    cPanel::destroy();
}

TEST(Manager, DeletingWithoutAServiceDoesNothing) {
    deletePanel();
    deletePanel();
    EXPECT_EQ(pSubcpuManager, nullptr);
}

class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PRIVATE_DEV();
        REQUIRE_REALTIME();
        cLog::getInstance()->setLogLevel(cLog::LOG_INFO);
        // The wire carries this count minus one: 8 gives "E0 00 07 00", and the 4 used in
        // StartUpOrderOnTheWire gives "E0 00 03 00".
        StpSwScanLines = 8;
        // The flag is global, and the facade test above leaves it true.
        powerOff = false;
    }
    void TearDown() override {
        // Destroying the facade also takes down a service started through init; deletePanel covers
        // tests that called newPanel themselves and does nothing if no service is left. Both run
        // before the fixture's members are destroyed, so the service is gone before the panel it
        // calls back.
        cPanel::destroy();
        deletePanel();
    }
    void startSim(const std::vector<std::string>& options) { ASSERT_EQ(sim.start(options), ""); }

    testenv::SimulatedSubcpu sim;
    RecordingPanel panel;
};

TEST_F(ServiceTest, StartUpOrderOnTheWire) {
    startSim({"--firmware-version", "1.5.12"});
    // Has to be set before newPanel, which sends the scan set-up during start-up.
    StpSwScanLines = 4;
    testenv::StderrCapture log;
    cPanelInterface* service = newPanel(&panel);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(testenv::withOneRequestLine(log.text()), testenv::kRequestLine + testenv::kReadyLine);
    const Packets expected = {"A0 20 00 01", "B0 00 00 00", "E0 00 03 00", "A0 01 00 01"};
    // The handshake may ask for the version more than once before the answer comes, so the log is
    // compared with those repeats reduced to one.
    EXPECT_EQ(sim.receivedWithOneVersionRequest(expected), expected);
    EXPECT_EQ(service->getSubcpuVersionMajor(), 1);
    EXPECT_EQ(service->getSubcpuVersionMinor(), 5);
    EXPECT_EQ(service->getSubcpuVersionBuild(), 12);
}

TEST_F(ServiceTest, SwitchQueriesByIndex) {
    startSim({"--switch-on", "29,127"});
    cPanelInterface* service = newPanel(&panel);
    for (int index : {0, 29, 127, -1, 128, 0x7FFFFFFF}) service->requestSwitchStatus(index);
    // 127 is the last valid index requested, so once its reply is in, those for 0 and 29 can be
    // checked without waiting.
    ASSERT_TRUE(eventually([&] { return panel.saw("reply 127 on"); }));
    // A query carries index / 8 and index % 8: 29 = 3 * 8 + 5 gives "B2 03 05 00", and 127 = 15 *
    // 8 + 7 gives "B2 0F 07 00". The limit is 0..127 whatever the scan line count, since 127 goes
    // out with 8 lines set; -1, 128 and 0x7FFFFFFF send nothing.
    const Packets expected = {"A0 20 00 01", "B0 00 00 00", "E0 00 07 00", "A0 01 00 01",
                              "B2 00 00 00", "B2 03 05 00", "B2 0F 07 00"};
    EXPECT_EQ(sim.receivedWithOneVersionRequest(expected), expected);
    EXPECT_TRUE(panel.saw("reply 0 off"));
    EXPECT_TRUE(panel.saw("reply 29 on"));
    EXPECT_FALSE(service->getSwitchStatus(0));
    EXPECT_TRUE(service->getSwitchStatus(29));
    EXPECT_TRUE(service->getSwitchStatus(127));
    EXPECT_FALSE(service->getSwitchStatus(-1));
    EXPECT_FALSE(service->getSwitchStatus(128));
}

TEST_F(ServiceTest, SwitchEventsReachThePanelRegisteredLast) {
    startSim({"--switch-on", "29", "--switch-events", "2880", "--events-after-scan"});
    RecordingPanel first;
    cPanelInterface* service = newPanel(&first);
    EXPECT_EQ(newPanel(&panel), service);  // the same service, nothing started again
    ASSERT_TRUE(
        eventually([&] { return panel.saw("switch 29 on") && panel.saw("switch 127 off"); }));
    deletePanel();
    const Packets wire = sim.received();
    // This packet opens each bring-up, so a count of one shows that the second newPanel only
    // replaced the callback.
    EXPECT_EQ(std::count(wire.begin(), wire.end(), "A0 20 00 01"), 1);
}

TEST_F(ServiceTest, ARestartOpensTheDeviceAndShakesHandsAgain) {
    startSim({});
    newPanel(&panel);
    deletePanel();
    EXPECT_EQ(pSubcpuManager, nullptr);
    newPanel(&panel);
    // The full sequence twice: nothing of the first handshake is reused after deletePanel.
    const Packets expected = {"A0 20 00 01", "B0 00 00 00", "E0 00 07 00", "A0 01 00 01",
                              "A0 20 00 01", "B0 00 00 00", "E0 00 07 00", "A0 01 00 01"};
    EXPECT_EQ(sim.receivedWithOneVersionRequest(expected), expected);
}

// Read back from the running thread, as the service starts it: a real-time thread that
// preempts every ordinary one, at the priority the board's other real-time work is planned
// around.
TEST_F(ServiceTest, ReceiveThreadRunsFifoAtPriorityFiveAsThread) {
    startSim({});
    testenv::StderrCapture quiet;
    ASSERT_NE(newPanel(&panel), nullptr);
    const std::vector<std::string> receivers = testenv::threadsNamed("Thread");
    // Stops the test before receivers[0] is read from an empty list.
    ASSERT_EQ(receivers.size(), 1u);
    // Fields count from 1 as in proc(5): 41 is the scheduling policy, 40 the real-time priority.
    EXPECT_EQ(testenv::procStatField(receivers[0] + "/stat", 41), SCHED_FIFO) << "policy";
    EXPECT_EQ(testenv::procStatField(receivers[0] + "/stat", 40), 5) << "priority";
}

TEST_F(ServiceTest, DestroyingTheFacadeTearsTheServiceDown) {
    startSim({"--switch-events", "2880"});
    {
        testenv::StderrCapture quiet;
        cPanel::getInstance()->init();
    }
    // Shows the thread was running, without which its absence after destroy would prove nothing.
    ASSERT_EQ(testenv::threadsNamed("Thread").size(), 1u);
    cPanel::destroy();
    EXPECT_EQ(pSubcpuManager, nullptr);
    EXPECT_TRUE(testenv::descriptorsOn(cSerialPort::kDevicePath).empty());
    // A joined thread leaves the task list a moment after the join.
    EXPECT_TRUE(eventually([] { return testenv::threadsNamed("Thread").empty(); }));
}

TEST_F(ServiceTest, ASecondStartDoesNothing) {
    startSim({});
    cPanelInterface* service = newPanel(&panel);
    service->start();
    // Still one descriptor on the line, and the first driver still sends: a second start-up
    // would have come before this request, or taken its place.
    EXPECT_EQ(testenv::descriptorsOn(cSerialPort::kDevicePath).size(), 1u);
    service->requestSwitchStatus(0);
    ASSERT_TRUE(eventually([&] {
        const Packets wire = sim.received();
        return !wire.empty() && wire.back() == "B2 00 00 00";
    }));
    const Packets wire = sim.received();
    EXPECT_EQ(std::count(wire.begin(), wire.end(), "A0 20 00 01"), 1);
}

TEST_F(ServiceTest, PowerOffRequestDuringStartUpSetsTheFlag) {
    startSim({"--power-off-after", "0"});
    // Here the facade is the registered callback, and its onRequestPowerOff is what sets the
    // global flag.
    cPanel::getInstance()->init();
    EXPECT_TRUE(eventually([] { return powerOff.load(); }));
}

TEST_F(ServiceTest, WithoutADeviceTheServiceIsUpWithoutALink) {
    testenv::StderrCapture log;
    cPanelInterface* service = newPanel(&panel);
    ASSERT_NE(service, nullptr);
    // No simulator was started, so there is no device; the service still makes all 21 version
    // requests before newPanel returns.
    EXPECT_EQ(log.text(), testenv::requestLines(21));
    service->requestSwitchStatus(3);
    EXPECT_FALSE(service->getSwitchStatus(3));
    EXPECT_EQ(service->getSubcpuVersionMajor(), -1);
    EXPECT_EQ(service->getSubcpuVersionMinor(), -1);
    EXPECT_EQ(service->getSubcpuVersionBuild(), -1);
}

TEST_F(ServiceTest, SilentSubcpuLeavesVersionsUnknownButScanIsSetUp) {
    startSim({"--silent"});
    cPanelInterface* service = newPanel(&panel);
    EXPECT_EQ(service->getSubcpuVersionMajor(), -1);
    Packets expected = {"A0 20 00 01"};
    // Repeats matter in this test, so all 21 unanswered requests are listed and the raw log is
    // compared. The scan set-up must follow even though no version came.
    for (const auto& p : repeat("B0 00 00 00", 21)) expected.push_back(p);
    expected.push_back("E0 00 07 00");
    expected.push_back("A0 01 00 01");
    EXPECT_EQ(sim.receivedAtLeast(expected.size()), expected);
}

// Many service lifetimes while the sub-CPU streams events at the full line rate: under the
// sanitizers this shows that teardown never lets the receive thread reach released objects.
TEST_F(ServiceTest, RepeatedStartAndTeardownUnderTrafficLeakNothing) {
    startSim({"--switch-on", "1,2,3", "--switch-events", "2880"});
    // Taken after the simulator has started, so its descriptors are in both counts.
    const int descriptorsBefore = testenv::openDescriptorCount();
    for (int cycle = 0; cycle < 200; ++cycle) {
        {
            testenv::StderrCapture quiet;
            ASSERT_NE(newPanel(&panel), nullptr);
        }
        deletePanel();
    }
    EXPECT_EQ(testenv::openDescriptorCount(), descriptorsBefore);
    EXPECT_TRUE(testenv::descriptorsOn(cSerialPort::kDevicePath).empty());
    // Shows that events did reach the panel, so the cycles were not torn down while idle.
    EXPECT_TRUE(panel.saw("switch 3 on"));
}

}  // namespace
