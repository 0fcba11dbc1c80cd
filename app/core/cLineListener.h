#pragma once

#include <string>

#include "panel/PanelEvent.h"

// What the line keeper tells the core, on the loop: every event (the sub-CPU's messages and
// the line's own), and what becomes of the packets and of the bring-up.
class cLineListener {
  public:
    virtual ~cLineListener() = default;

    // One event, in the order they came.
    virtual void lineEvent(const panel::Event& event) = 0;
    // The bring-up started a scan source of the sub-CPU by its name: the transmission
    // ("serial"), the switch scan ("switch", set up with switchLines scan lines).
    virtual void lineSetUp(const std::string& source, int switchLines) = 0;
    // A batch of the receive thread's events has been told.
    virtual void lineBatchDone(long long nowMs) = 0;
    // Queued bytes went out: writtenPosition() moved.
    virtual void lineWritten(long long nowMs) = 0;
    // Every queued byte was dropped (a failed write, a stall, a hang-up): what waited for them
    // fails with this error.
    virtual void lineWritesLost(const std::string& code, const std::string& message) = 0;
    // The bring-up's round is over (answered or not) or the line went: what waited for the
    // sub-CPU's answer goes on.
    virtual void lineSubcpuSettled(long long nowMs) = 0;
};
