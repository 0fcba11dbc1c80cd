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
    // The receive thread is about to wait for the line, every byte read so far handled. An
    // observer that hands packets on in batches hands on those whose time has come, and says
    // within how many milliseconds it must be asked again (less than 0: not before the next
    // packet). Only a non-blocking port's wait is cut short by it.
    virtual int BeforeWait() { return -1; }
};
