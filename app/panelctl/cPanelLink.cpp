#include "app/panelctl/cPanelLink.h"

#include <cerrno>
#include <cstring>

#include "app/panelctl/Report.h"

#include "panel/SubcpuLink.h"

namespace panelctl {

cPanelLink::~cPanelLink() {
    // The receive thread reads the port and calls the delegate up to its last moment.
    driver_.stopThread();
    driver_.waitThreadTermination();
    // The port's destructor leaves the descriptor, and with it the line's lock, open.
    port.Close();
}

cPanelLink::eBringUp cPanelLink::bringUp(cSubcpuDelegate* delegate,
                                         cSubcpuPacketObserver* observer) {
    if (!openLine()) return LINK_NO_LINE;
    // Both in place before the first byte can be decoded.
    driver_.SetDelegate(delegate != nullptr ? delegate : &idleDelegate);
    driver_.SetPacketObserver(observer);
    driver_.setThreadPriority(panel::kReceivePriority);
    // A thread that runs but could not be named is no fault.
    if (driver_.startThread() != 0 && driver_.getStartError() != 0) {
        reportError(panel::receiveThreadFaultText(driver_.getStartError()));
        return LINK_NO_LINE;
    }
    driver_.StartSerialTx();
    if (!driver_.CheckSubcpuReady()) {
        reportError(panel::noAnswerText());
        return LINK_NO_ANSWER;
    }
    return LINK_UP;
}

bool cPanelLink::openLine() {
    port.setLockWaitMs(0);
    driver_.OpenPort(&port, panel::kLineRate);
    if (port.getOpenFault() == cSerialPort::OPEN_FAULT_LINE_TAKEN) {
        reportNote(panel::openFaultText(port) + "; waiting up to " +
                   std::to_string(panel::kBoundedLineWaitMs / 1000) + " s for it");
        port.setLockWaitMs(panel::kBoundedLineWaitMs);
        driver_.OpenPort(&port, panel::kLineRate);
    }
    // A device that is no terminal opens, but no sub-CPU is behind it.
    const std::string fault = panel::openFaultText(port);
    if (fault.empty()) return true;
    reportError(fault);
    return false;
}

bool cPanelLink::writePacket(const unsigned char (&packet)[subcpu::kPacketSize]) {
    unsigned char bytes[subcpu::kPacketSize];
    std::memcpy(bytes, packet, sizeof(bytes));
    const int written = port.Write(bytes, subcpu::kPacketSize);
    if (written == subcpu::kPacketSize) return true;
    reportError(written < 0 ? std::string("cannot send the packet: ") + std::strerror(errno)
                            : "cannot send the packet: only " + std::to_string(written) +
                                  " of its 4 bytes went out");
    return false;
}

}  // namespace panelctl
