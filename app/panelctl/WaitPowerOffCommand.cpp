// The wait-poweroff subcommand: the power-off service's wait, at the command line. It ends
// with status 0 on the sub-CPU's power-off request and on nothing else.

#include <condition_variable>
#include <mutex>
#include <string>

#include "app/panelctl/Report.h"
#include "app/panelctl/Subcommand.h"
#include "app/panelctl/cArgs.h"

#include "panel/SubcpuLink.h"

#include "subcpu/cSubcpuDelegate.h"
#include "subcpu/cSubcpuDriver.h"

#include "serial/cSerialPort.h"

namespace panelctl {

namespace {

// Latches the power-off request (the driver calls it only for the right guard) and wakes
// whoever waits for it: no poll, no delay between the request and the end.
class cPowerOffLatch : public cSubcpuDelegate {
  public:
    void ReceivedRequestPowerOff() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            requested = true;
        }
        arrived.notify_all();
    }

    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        arrived.wait(lock, [this] { return requested; });
    }

  private:
    std::mutex mutex;
    std::condition_variable arrived;
    bool requested = false;
};

// The line opened and locked; one that another program holds is waited for until it is free,
// as a service waits, after a line that says so.
bool openLineWhenFree(cSerialPort& port, cSubcpuDriver& driver) {
    port.setLockWaitMs(0);
    driver.OpenPort(&port, panel::kLineRate);
    if (port.getOpenFault() == cSerialPort::OPEN_FAULT_LINE_TAKEN) {
        reportNote(panel::openFaultText(port) + "; waiting until it is free");
        port.setLockWaitMs(-1);
        driver.OpenPort(&port, panel::kLineRate);
    }
    const std::string fault = panel::openFaultText(port);
    if (fault.empty()) return true;
    reportError(fault);
    return false;
}

// Brings the link up and waits; the status.
int waitForPowerOff() {
    // Declared first: the receive thread calls it until the driver's end below.
    cPowerOffLatch latch;
    cSerialPort port;
    cSubcpuDriver driver;
    int status = kStatusNoAnswer;
    if (openLineWhenFree(port, driver)) {
        driver.SetDelegate(&latch);
        driver.setThreadPriority(panel::kReceivePriority);
        if (driver.startThread() != 0 && driver.getStartError() != 0) {
            reportError(panel::receiveThreadFaultText(driver.getStartError()));
        } else {
            driver.StartSerialTx();
            // A sub-CPU that starts late still asks for power-off: the wait goes on.
            if (!driver.CheckSubcpuReady()) {
                reportNote(panel::noAnswerText() +
                           "; waiting for its power-off request all the same");
            }
            latch.wait();
            status = kStatusOk;
        }
    }
    // The receive thread reads the port and calls the latch up to its last moment.
    driver.stopThread();
    driver.waitThreadTermination();
    // The port's destructor leaves the descriptor, and with it the line's lock, open.
    port.Close();
    return status;
}

int runWaitPowerOff(cArgs& args) {
    if (!args.parse()) return args.status();
    if (!args.operands().empty()) return args.usageError("takes no operands");
    return waitForPowerOff();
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
