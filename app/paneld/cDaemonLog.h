#pragma once

#include <systemd/sd-event.h>

#include "base/cLogWriter.h"

// The daemon's log: cLog's lines through a bounded writer that never waits (cLogWriter), on
// a journal stream of the daemon's own where the service manager connected its standard
// error to the journal, else on standard error without changing how others share it. The
// loop watches the descriptor for room only while lines wait.
class cDaemonLog {
  public:
    static constexpr const char* kIdentifier = "vantorel-paneld";
    // At the end, with the loop gone, lines that still wait get this long to go out.
    static constexpr int kExitDrainMs = 1000;

    // Chooses where the lines go, and takes cLog's lines from now on; at most boundBytes wait.
    explicit cDaemonLog(size_t boundBytes = cLogWriter::kBoundBytes);
    // Gives cLog its own standard error back, then drains.
    ~cDaemonLog();

    cDaemonLog(const cDaemonLog&) = delete;
    cDaemonLog& operator=(const cDaemonLog&) = delete;

    // Where this process's log would go, as the constructor chooses it.
    static cLogWriter::Target chooseTarget();

    // Watched by loop from now on: 0, or the negative errno. detach() before the loop goes.
    int attach(sd_event* loop);
    void detach();

    const cLogWriter& writer() const { return out; }

  private:
    void sync();

    cLogWriter out;
    sd_event_source* pWake = nullptr;
    sd_event_source* pRoom = nullptr;
};
