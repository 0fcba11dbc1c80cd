#pragma once

#include "subcpu/SubcpuPacket.h"

// Sees every complete packet that the receive thread takes off the line, after the driver has
// handled it: the images are updated and the delegate has been called if the packet is one of
// its messages. So an observer that also is the delegate learns from a missing call that the
// driver took the packet for nothing it passes on: the version reply, a power-off request with
// a wrong guard, a code or key kind it ignores.
//
// Called on the receive thread. Set it before the thread starts; it must outlive the thread.
// Stray data bytes and cut packets never reach it.
class cSubcpuPacketObserver {
  public:
    virtual ~cSubcpuPacketObserver() {}

    virtual void ReceivedPacket(const unsigned char (&/*packet*/)[subcpu::kPacketSize]) {}
};
