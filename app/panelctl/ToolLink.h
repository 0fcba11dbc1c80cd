#pragma once

#include "panel/cSubcpuLink.h"

#include "subcpu/SubcpuPacket.h"

namespace panelctl {

// The link as the toolbox brings it up on the line (--device, else /dev/ttymxc2): locked,
// receive thread, transmission start, handshake, every fault one line on standard error. A
// line that another program holds is waited for, at most panel::kBoundedLineWaitMs, after a
// line that says so. The delegate and observer must outlive the link.
cSubcpuLink::eState bringUpLink(cSubcpuLink& link, cSubcpuDelegate* delegate,
                                cSubcpuPacketObserver* observer = nullptr);

// One packet as it is, in one write as the driver writes its own; false (reported) when it
// did not go out whole.
bool writePacket(cSubcpuLink& link, const unsigned char (&packet)[subcpu::kPacketSize]);
// Whether a packet's write (its result) went out whole; reported when not.
bool wroteWhole(int written);

}  // namespace panelctl
