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
#include "app/protocol/ProtocolNames.h"

#include "panel/SubcpuLink.h"
#include "panel/cSubcpuLink.h"

#include "subcpu/cSubcpuDelegate.h"

#include "serial/cSerialPort.h"

namespace panelctl {

namespace {

constexpr std::chrono::milliseconds kReopenRetry{100};
// How often a direct wait looks for a daemon to hand the line to, and tries a taken line.
constexpr std::chrono::milliseconds kLookout{cPaneldConnector::kLookoutMs};

// Latches the power-off request (the driver calls it only for the right guard) and a hang-up
// of the line, and wakes whoever waits for either: no poll, no delay between the request and
// the end.
class cPowerOffLatch : public cSubcpuDelegate {
  public:
    enum eEvent { EVENT_POWER_OFF, EVENT_HANGUP, EVENT_NONE };

    void ReceivedRequestPowerOff() override { latch(powerOff); }
    void ReceivedLineHangup() override { latch(hungUp); }

    // The next event within bound (EVENT_NONE after it); a hang-up is taken, a power-off
    // request stays.
    eEvent wait(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!arrived.wait_for(lock, bound, [this] { return powerOff || hungUp; }))
            return EVENT_NONE;
        if (powerOff) return EVENT_POWER_OFF;
        hungUp = false;
        return EVENT_HANGUP;
    }
    bool poweredOff() {
        std::lock_guard<std::mutex> lock(mutex);
        return powerOff;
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

void noteOfWait(const std::string& text) { reportNote("wait-poweroff: " + text); }

// The direct wait's end: the line handed to a daemon that now serves the socket.
class cHandOver {
  public:
    explicit cHandOver(cDaemonSession& daemonSession) : session(daemonSession) {}

    // Whether a daemon took the wait; the caller then closes its line and calls finish().
    bool daemonServes() { return session.connector().handOver(session.client()); }
    int finish(cPowerOffLatch& latch) {
        // A request that came before the line closed is the one waited for.
        if (!latch.poweredOff())
            session.connector().waitThroughDaemon(session.client(), noteOfWait);
        return kStatusOk;
    }

  private:
    cDaemonSession& session;
};

// The line opened, a line that another program holds tried again until it is free. -1 once a
// daemon took the wait meanwhile; else whether the line opened.
int openLine(cSubcpuLink& link, cHandOver& handOver, bool quiet) {
    cSubcpuLink::Plan plan = waitPlan();
    plan.onFault = nullptr;
    bool toldTaken = false;
    for (;;) {
        // After a hang-up, the link's own quiet step; before the first open, the plan's.
        if (quiet ? link.tryReopen() : link.openLine(plan)) return 1;
        const bool taken = link.port().getOpenFault() == cSerialPort::OPEN_FAULT_LINE_TAKEN;
        // A device that is not there comes back after a hang-up; before the first open it is
        // a fault.
        if (!taken && !quiet) {
            reportError(panel::openFaultText(link.port()));
            return 0;
        }
        if (taken && !toldTaken && !quiet)
            reportNote(panel::openFaultText(link.port()) + "; waiting until it is free");
        toldTaken = toldTaken || taken;
        // The holder may be a daemon, which gets the wait; a daemon that waits for this line
        // gets it too.
        if (handOver.daemonServes()) return -1;
        std::this_thread::sleep_for(taken ? kLookout : kReopenRetry);
    }
}

// Brings the link up and waits; the status.
int waitForPowerOff(const std::string& device, cHandOver& handOver) {
    // Declared first: the receive thread calls it until the link's end.
    cPowerOffLatch latch;
    cSubcpuLink link;
    if (!device.empty()) link.setDevicePath(device);
    const int opened = openLine(link, handOver, false);
    if (opened < 0) return handOver.finish(latch);
    if (opened == 0) return kStatusNoAnswer;
    const cSubcpuLink::Plan plan = waitPlan();
    if (!link.startReceiving(plan, &latch, nullptr)) return kStatusNoAnswer;
    link.setUpSubcpu(plan);
    for (;;) {
        const cPowerOffLatch::eEvent event = latch.wait(kLookout);
        if (event == cPowerOffLatch::EVENT_POWER_OFF) return kStatusOk;
        if (event == cPowerOffLatch::EVENT_HANGUP) {
            // After a hang-up: the line opened again once the device is back, quietly.
            reportNote(link.devicePath() + " hung up; waiting for it to come back");
            if (openLine(link, handOver, true) < 0) return handOver.finish(latch);
            cSubcpuLink::Plan quiet = plan;
            quiet.onFault = nullptr;
            link.startReceiving(quiet, &latch, nullptr);
            link.setUpSubcpu(quiet);
            continue;
        }
        // The daemon asked first, then the line closed: no request falls between the two.
        if (handOver.daemonServes()) {
            link.end();
            return handOver.finish(latch);
        }
    }
}

int runWaitPowerOff(cArgs& args) {
    if (!args.parse()) return args.status();
    if (!args.operands().empty()) return args.usageError("takes no operands");
    cDaemonSession session("wait-poweroff");
    const cDaemonSession::eOpen daemon = session.open(true);
    if (daemon == cDaemonSession::DAEMON_UP) {
        session.connector().waitThroughDaemon(session.client(), noteOfWait);
        return kStatusOk;
    }
    if (daemon == cDaemonSession::DAEMON_FAILED) return kStatusNoAnswer;
    cHandOver handOver(session);
    return waitForPowerOff(toolOptions().device, handOver);
}

int runClearPowerOff(cArgs& args) {
    if (!args.parse()) return args.status();
    if (!args.operands().empty()) return args.usageError("takes no operands");
    cDaemonSession session("clear-poweroff");
    const cDaemonSession::eOpen daemon = session.open();
    if (daemon == cDaemonSession::DAEMON_FAILED) return kStatusNoAnswer;
    if (daemon == cDaemonSession::DAEMON_NONE) {
        reportError(
            "clear-poweroff: only the panel daemon stores a power-off request, and none "
            "serves " +
            session.socket() + (toolOptions().direct ? " here (--direct)" : ""));
        return kStatusNoAnswer;
    }
    nlohmann::ordered_json answer;
    return session.ask({{"request", protocol::kRequestClearPowerOff}}, answer) ? kStatusOk
                                                                               : kStatusNoAnswer;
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
         "\"vantorel-panelctl wait-poweroff && systemctl poweroff\". Through the daemon it\n"
         "waits for a full daemon and for one that restarts, for ever; on the line it hands\n"
         "the line and the wait to a daemon as soon as one serves the socket.\n",
         "", runWaitPowerOff},
        {"clear-poweroff", "", "Forget the power-off request the daemon stored",
         "Asks the daemon to forget a power-off request it has stored and not yet seen\n"
         "through (for the bench). Needs the daemon's change right. Without a daemon there is\n"
         "nothing to clear: only the daemon stores the request; exit status 1.\n",
         "", runClearPowerOff},
    };
}

}  // namespace panelctl
