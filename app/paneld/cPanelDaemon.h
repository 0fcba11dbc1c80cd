#pragma once

#include <memory>
#include <string>
#include <systemd/sd-event.h>

#include "app/core/cLineKeeper.h"
#include "app/core/cLineNotes.h"
#include "app/core/cPanelCore.h"
#include "app/faces/cPanelFaces.h"
#include "app/paneld/cDaemonLog.h"
#include "app/paneld/cSocketFace.h"

// vantorel-paneld: owns the line to the sub-CPU and serves the panel's state to clients on a
// Unix socket. This is the wiring of its rooms on one sd-event loop: the line keeper (the line,
// its receive thread, the bring-up), the core (what each request does), the socket face (the
// clients and their JSON), and the panel's own devices (the input device and the MIDI port) as
// sinks of the core's events; beside them the signals, the watchdog and what the service
// manager is told. The loop on the main thread waits for everything and alone touches the
// rooms; the receive thread only queues events for it.
class cPanelDaemon {
  public:
    struct Options {
        std::string device;
        std::string socket;
        int scanLines = 8;
        // cSocketFace::kIdleMs; tests shorten it.
        long long idleMs = cSocketFace::kIdleMs;
        // The panel's description, and whether it must exist (given with --config).
        std::string config = cPanelFaces::kDefaultPath;
        bool configRequired = false;
        // The log's writer, watched by the loop (not owned); none: cLog's own standard error.
        cDaemonLog* log = nullptr;
    };

    explicit cPanelDaemon(const Options& options);
    ~cPanelDaemon();

    cPanelDaemon(const cPanelDaemon&) = delete;
    cPanelDaemon& operator=(const cPanelDaemon&) = delete;

    // Start-up, the loop until SIGINT or SIGTERM, teardown: the exit status (0, or 1 when
    // the start-up failed).
    int run();

  private:
    // What happens to the line, in the daemon's log.
    class cLogNotes : public cLineNotes {
      public:
        explicit cLogNotes(const std::string& device) : line(device) {}
        void lineTaken(const std::string& fault) override;
        void lineFailed(const std::string& fault) override;
        void lineBack() override;
        void lineFault(const std::string& fault) override;
        void lineHungUp(const std::string& reason) override;
        void lineStalled(const std::string& reason) override;
        void lineTakesBytes() override;
        void writeFailed(const std::string& why, int error) override;
        void watchFailed(const std::string& why) override;
        void subcpuSilent() override;
        void subcpuLate() override;

      private:
        const std::string line;
    };

    bool catchSignals();
    bool openSocket();
    bool makeLoop();
    void finish(int status);
    void afterDispatch();
    void keepWatchdog(long long nowMs);
    void updateStatus();

    static cLineKeeper::Options keeperOptions(const Options& options);

    const Options options;
    sd_event* pLoop = nullptr;
    sd_event_source* pSignalSources[3] = {};
    sd_event_source* pPostSource = nullptr;
    sd_event_source* pWatchdogTimer = nullptr;

    cLogNotes notes;
    // The rooms, each before what uses it, so that each goes after its users.
    cLineKeeper keeper;
    cPanelCore core;
    cSocketFace face;
    // The input device and the MIDI port; made in run(), once the description is read.
    std::unique_ptr<cPanelFaces> faces;

    std::string lastStatus;
    int exitStatus = 0;
    long long watchdogIntervalMs = 0;
    long long watchdogAtMs = -1;
    bool stop = false;
};
