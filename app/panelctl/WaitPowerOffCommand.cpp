// The wait-poweroff subcommand: the power-off service's wait, at the command line. It ends
// with status 0 on the sub-CPU's power-off request and on nothing else.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/panelctl/Report.h"
#include "app/panelctl/Subcommand.h"
#include "app/panelctl/ToolOptions.h"
#include "app/panelctl/cArgs.h"
#include "app/panelctl/cDaemonSession.h"

#include "panel/SubcpuLink.h"
#include "panel/cSubcpuLink.h"

#include "subcpu/cSubcpuDelegate.h"

namespace panelctl {

namespace {

constexpr std::chrono::milliseconds kReopenRetry{100};
// As often as vantorel-panel -w looked for the request.
constexpr std::chrono::milliseconds kReconnectRetry{200};

// Latches the power-off request (the driver calls it only for the right guard) and a hang-up
// of the line, and wakes whoever waits for either: no poll, no delay between the request and
// the end.
class cPowerOffLatch : public cSubcpuDelegate {
  public:
    enum eEvent { EVENT_POWER_OFF, EVENT_HANGUP };

    void ReceivedRequestPowerOff() override { latch(powerOff); }
    void ReceivedLineHangup() override { latch(hungUp); }

    // The next event; a hang-up is taken, a power-off request stays.
    eEvent wait() {
        std::unique_lock<std::mutex> lock(mutex);
        arrived.wait(lock, [this] { return powerOff || hungUp; });
        if (powerOff) return EVENT_POWER_OFF;
        hungUp = false;
        return EVENT_HANGUP;
    }

  private:
    void latch(bool& flag) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            flag = true;
        }
        arrived.notify_all();
    }

    std::mutex mutex;
    std::condition_variable arrived;
    bool powerOff = false;
    bool hungUp = false;
};

cSubcpuLink::Plan waitPlan() {
    cSubcpuLink::Plan plan;
    // A service's command: the line is waited for until it is free, after a line that says so.
    plan.lockWaitMs = -1;
    plan.onLineTaken = [](const std::string& taken) {
        reportNote(taken + "; waiting until it is free");
    };
    plan.onFault = [](const std::string& fault) {
        // A sub-CPU that starts late still asks: the wait goes on.
        if (fault == panel::noAnswerText()) {
            reportNote(fault + "; waiting for its power-off request all the same");
        } else {
            reportError(fault);
        }
    };
    return plan;
}

// After a hang-up: the line opened again once the device is back, quietly, and brought up.
void reopen(cSubcpuLink& link, cPowerOffLatch& latch) {
    reportNote(link.devicePath() + " hung up; waiting for it to come back");
    link.end();
    cSubcpuLink::Plan quiet = waitPlan();
    quiet.lockWaitMs = 0;
    quiet.onLineTaken = nullptr;
    quiet.onFault = nullptr;
    while (!link.openLine(quiet)) std::this_thread::sleep_for(kReopenRetry);
    link.startReceiving(quiet, &latch, nullptr);
    link.setUpSubcpu(quiet);
}

// Brings the link up and waits; the status.
int waitForPowerOff(const std::string& device) {
    // Declared first: the receive thread calls it until the link's end.
    cPowerOffLatch latch;
    cSubcpuLink link;
    if (!device.empty()) link.setDevicePath(device);
    if (link.bringUp(waitPlan(), &latch) == cSubcpuLink::LINK_NO_LINE) return kStatusNoAnswer;
    while (latch.wait() == cPowerOffLatch::EVENT_HANGUP) reopen(link, latch);
    return kStatusOk;
}

// Through the daemon: asks, and asks again on a new connection whenever the old one ends,
// for as long as it takes. Once it started here it never turns to the line: a daemon that
// restarts would find it taken.
int waitThroughDaemon(cDaemonSession& session) {
    bool saidLost = false;
    for (;;) {
        nlohmann::ordered_json answer;
        const cPaneldClient::eResult result =
            session.client().ask({{"request", "wait-poweroff"}}, answer, -1);
        if (result == cPaneldClient::RESULT_OK && answer.value("poweroff", false)) return kStatusOk;
        if (result == cPaneldClient::RESULT_OK && answer.value("class", "") == "error") {
            reportError("wait-poweroff: " + answer.value("message", std::string()) +
                        " (the daemon's " + answer.value("error", std::string()) + ")");
            return kStatusNoAnswer;
        }
        if (!saidLost) {
            reportNote("wait-poweroff: lost the daemon at " + session.socket() +
                       "; connecting again until it is back");
        }
        saidLost = true;
        while (!session.reconnect()) std::this_thread::sleep_for(kReconnectRetry);
    }
}

int runWaitPowerOff(cArgs& args) {
    if (!args.parse()) return args.status();
    if (!args.operands().empty()) return args.usageError("takes no operands");
    cDaemonSession session("wait-poweroff");
    const cDaemonSession::eOpen daemon = session.open();
    if (daemon == cDaemonSession::DAEMON_UP) return waitThroughDaemon(session);
    if (daemon == cDaemonSession::DAEMON_FAILED) return kStatusNoAnswer;
    return waitForPowerOff(toolOptions().device);
}

}  // namespace

std::vector<Subcommand> waitCommands() {
    return {
        {"wait-poweroff", "", "Wait for the sub-CPU's power-off request",
         "Brings the link up and waits until the sub-CPU asks for power-off with the right\n"
         "guard bytes, then ends with status 0; nothing else ends it with 0, and nothing is\n"
         "printed. A line that another program holds is waited for until it is free; a\n"
         "sub-CPU that does not answer its version requests is waited for all the same.\n"
         "SIGINT and SIGTERM end it at once, by the signal. The wait of a power-off service:\n"
         "\"vantorel-panelctl wait-poweroff && systemctl poweroff\".\n",
         "", runWaitPowerOff},
    };
}

}  // namespace panelctl
