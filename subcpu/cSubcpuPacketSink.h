#pragma once

#include "subcpu/SubcpuPacket.h"

// Takes the packets the driver's commands would write to the port, whole: a program that must
// never wait for the line (a daemon with a loop to keep turning) queues them itself and writes
// them when the line takes bytes, and learns there whether they went out. The bytes are the
// commands' own; the sink decides only when they reach the line.
//
// Called on the thread that sends (the senders' caller). Set it while no command runs; it must
// outlive the driver's use of it.
class cSubcpuPacketSink {
  public:
    virtual ~cSubcpuPacketSink() {}

    virtual void SendPacket(const unsigned char (&/*packet*/)[subcpu::kPacketSize]) {}
};
