#pragma once

#include "subcpu/SubcpuPacket.h"
#include "subcpu/cSubcpuDelegate.h"
#include "subcpu/cSubcpuDriver.h"
#include "subcpu/cSubcpuPacketObserver.h"

#include "serial/cSerialPort.h"

namespace panelctl {

// The link to the sub-CPU as the toolbox uses it, brought up as the service brings it up: the
// line opened and locked at 115200 bit/s, the receive thread at SCHED_FIFO priority 5, the
// transmission start, the readiness handshake. Every subcommand needs all of it: only an
// answered handshake shows that a sub-CPU is there to take a command at all.
//
// The delegate and the observer given to bringUp() must outlive this object: its destructor
// ends the receive thread, which calls them, before anything else goes.
class cPanelLink {
  public:
    enum eBringUp {
        LINK_UP,
        LINK_NO_LINE,    // no device, not a terminal, taken by another program, no thread
        LINK_NO_ANSWER,  // the line works, but the sub-CPU did not answer its version
    };

    cPanelLink() = default;
    ~cPanelLink();

    cPanelLink(const cPanelLink&) = delete;
    cPanelLink& operator=(const cPanelLink&) = delete;

    // Brings the link up, once. On failure the reason is on standard error, one line. A line
    // that another program holds is waited for, at most panel::kBoundedLineWaitMs, after a
    // line that says so.
    eBringUp bringUp(cSubcpuDelegate* delegate, cSubcpuPacketObserver* observer = nullptr);

    cSubcpuDriver& driver() { return driver_; }
    // One packet as it is, in one write as the driver writes its own; false (reported) when
    // it did not go out whole.
    bool writePacket(const unsigned char (&packet)[subcpu::kPacketSize]);

  private:
    bool openLine();

    cSerialPort port;
    cSubcpuDriver driver_;
    // The handshake's version reply is only stored while a delegate is set.
    cSubcpuDelegate idleDelegate;
};

}  // namespace panelctl
