#include "panel/cSubcpuLink.h"

#include "panel/SubcpuLink.h"
#include "panel/cBringUp.h"

#include "base/cDelay.h"

cSubcpuLink::cSubcpuLink() : pDriver(std::make_unique<cSubcpuDriver>()) {}

cSubcpuLink::~cSubcpuLink() {
    stopReceiving();
    serialPort.Close();
}

void cSubcpuLink::report(const Report& to, const std::string& text) {
    if (to) to(text);
}

cSubcpuLink::eState cSubcpuLink::bringUp(const Plan& plan, cSubcpuDelegate* delegate,
                                         cSubcpuPacketObserver* observer) {
    if (!openLine(plan) && !plan.carryOn) return LINK_NO_LINE;
    if (!startReceiving(plan, delegate, observer) && !plan.carryOn) return LINK_NO_LINE;
    if (!setUpSubcpu(plan)) return lineOpen() && receiveStarted ? LINK_NO_ANSWER : LINK_NO_LINE;
    return LINK_UP;
}

bool cSubcpuLink::openLine(const Plan& plan) {
    serialPort.setLockWaitMs(0);
    pDriver->OpenPort(&serialPort, panel::kLineRate);
    if (serialPort.getOpenFault() == cSerialPort::OPEN_FAULT_LINE_TAKEN && plan.lockWaitMs != 0) {
        report(plan.onLineTaken, panel::openFaultText(serialPort));
        serialPort.setLockWaitMs(plan.lockWaitMs);
        pDriver->OpenPort(&serialPort, panel::kLineRate);
    }
    // A device that is no terminal opens, but no sub-CPU is behind it.
    const std::string fault = panel::openFaultText(serialPort);
    if (fault.empty()) return true;
    report(plan.onFault, fault);
    return false;
}

bool cSubcpuLink::startReceiving(const Plan& plan, cSubcpuDelegate* delegate,
                                 cSubcpuPacketObserver* observer) {
    // Both in place before the first byte can be decoded.
    pDriver->SetDelegate(delegate != nullptr ? delegate : &idleDelegate);
    pDriver->SetPacketObserver(observer);
    pDriver->setThreadPriority(panel::kReceivePriority);
    if (!serialPort.isOpen()) return false;
    const int started = pDriver->startThread();
    // A thread that runs but could not be named is no fault.
    receiveStarted = started == 0 || pDriver->getStartError() == 0;
    if (!receiveStarted)
        report(plan.onFault, panel::receiveThreadFaultText(pDriver->getStartError()));
    return receiveStarted;
}

bool cSubcpuLink::setUpSubcpu(const Plan& plan) {
    cBringUp bringUp({plan.switchScan, plan.switchScanLines, plan.carryOn});
    bringUp.start(*pDriver);
    do {
        cDelay::mdelay(cBringUp::kWaitMs);
    } while (bringUp.waitOver(*pDriver));
    const bool answered = bringUp.current() == cBringUp::STATE_ANSWERED;
    if (!answered) report(plan.onFault, panel::noAnswerText());
    return answered;
}

bool cSubcpuLink::tryReopen() {
    // The old thread goes first: it would read the new descriptor's bytes for a driver that
    // is about to be replaced.
    if (receiveStarted || serialPort.isOpen()) end();
    // Quiet: the device is expected to be missing for a while, and the caller says so once.
    return openLine(Plan{});
}

void cSubcpuLink::stopReceiving() {
    // The receive thread reads the port and calls the delegate up to its last moment.
    pDriver->stopThread();
    pDriver->waitThreadTermination();
    receiveStarted = false;
}

void cSubcpuLink::end() {
    stopReceiving();
    // The port's destructor leaves the descriptor, and with it the line's lock, open.
    serialPort.Close();
    pDriver = std::make_unique<cSubcpuDriver>();
}
