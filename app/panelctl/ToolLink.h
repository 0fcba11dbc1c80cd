#pragma once

#include <functional>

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
// Runs the driver's senders of send with every packet written as writePacket writes it: false
// (reported) at the first packet that did not go out whole, and the rest are not sent. The
// senders themselves return nothing.
bool sendChecked(cSubcpuLink& link, const std::function<void(cSubcpuDriver&)>& send);

}  // namespace panelctl
