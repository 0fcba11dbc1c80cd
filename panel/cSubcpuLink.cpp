#include "panel/cSubcpuLink.h"

#include "panel/SubcpuLink.h"

cSubcpuLink::cSubcpuLink() : driver_(std::make_unique<cSubcpuDriver>()) {}

cSubcpuLink::~cSubcpuLink() {
    stopReceiving();
    port_.Close();
}

void cSubcpuLink::report(const Report& to, const std::string& text) {
    if (to) to(text);
}

cSubcpuLink::eState cSubcpuLink::bringUp(const Plan& plan, cSubcpuDelegate* delegate,
                                         cSubcpuPacketObserver* observer) {
    if (!openLine(plan) && !plan.carryOn) return LINK_NO_LINE;
    if (!startReceiving(plan, delegate, observer) && !plan.carryOn) return LINK_NO_LINE;
    if (!setUpSubcpu(plan)) return lineOpen() && receiving_ ? LINK_NO_ANSWER : LINK_NO_LINE;
    return LINK_UP;
}

bool cSubcpuLink::openLine(const Plan& plan) {
    port_.setLockWaitMs(0);
    driver_->OpenPort(&port_, panel::kLineRate);
    if (port_.getOpenFault() == cSerialPort::OPEN_FAULT_LINE_TAKEN && plan.lockWaitMs != 0) {
        report(plan.onLineTaken, panel::openFaultText(port_));
        port_.setLockWaitMs(plan.lockWaitMs);
        driver_->OpenPort(&port_, panel::kLineRate);
    }
    // A device that is no terminal opens, but no sub-CPU is behind it.
    const std::string fault = panel::openFaultText(port_);
    if (fault.empty()) return true;
    report(plan.onFault, fault);
    return false;
}

bool cSubcpuLink::startReceiving(const Plan& plan, cSubcpuDelegate* delegate,
                                 cSubcpuPacketObserver* observer) {
    // Both in place before the first byte can be decoded.
    driver_->SetDelegate(delegate != nullptr ? delegate : &idleDelegate);
    driver_->SetPacketObserver(observer);
    driver_->setThreadPriority(panel::kReceivePriority);
    if (!port_.isOpen()) return false;
    const int started = driver_->startThread();
    // A thread that runs but could not be named is no fault.
    receiving_ = started == 0 || driver_->getStartError() == 0;
    if (!receiving_) report(plan.onFault, panel::receiveThreadFaultText(driver_->getStartError()));
    return receiving_;
}

bool cSubcpuLink::setUpSubcpu(const Plan& plan) {
    driver_->StartSerialTx();
    const bool answered = driver_->CheckSubcpuReady();
    if (!answered) report(plan.onFault, panel::noAnswerText());
    if (!answered && !plan.carryOn) return false;
    if (plan.switchScan) {
        driver_->SetupSw(static_cast<short>(plan.switchScanLines), 1, 0);
        driver_->StartScanSw();
    }
    return answered;
}

void cSubcpuLink::stopReceiving() {
    // The receive thread reads the port and calls the delegate up to its last moment.
    driver_->stopThread();
    driver_->waitThreadTermination();
    receiving_ = false;
}

void cSubcpuLink::end() {
    stopReceiving();
    // The port's destructor leaves the descriptor, and with it the line's lock, open.
    port_.Close();
    driver_ = std::make_unique<cSubcpuDriver>();
}
