#pragma once

#include "panel/cSubcpuLink.h"

#include "subcpu/SubcpuPacket.h"
#include "subcpu/cSubcpuDelegate.h"
#include "subcpu/cSubcpuDriver.h"
#include "subcpu/cSubcpuPacketObserver.h"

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
    using eBringUp = cSubcpuLink::eState;
    static constexpr eBringUp LINK_UP = cSubcpuLink::LINK_UP;
    static constexpr eBringUp LINK_NO_LINE = cSubcpuLink::LINK_NO_LINE;
    static constexpr eBringUp LINK_NO_ANSWER = cSubcpuLink::LINK_NO_ANSWER;

    cPanelLink() = default;

    cPanelLink(const cPanelLink&) = delete;
    cPanelLink& operator=(const cPanelLink&) = delete;

    // Brings the link up, once. On failure the reason is on standard error, one line. A line
    // that another program holds is waited for, at most panel::kBoundedLineWaitMs, after a
    // line that says so.
    eBringUp bringUp(cSubcpuDelegate* delegate, cSubcpuPacketObserver* observer = nullptr);

    cSubcpuDriver& driver() { return link.driver(); }
    // One packet as it is, in one write as the driver writes its own; false (reported) when
    // it did not go out whole.
    bool writePacket(const unsigned char (&packet)[subcpu::kPacketSize]);

  private:
    cSubcpuLink link;
};

}  // namespace panelctl
