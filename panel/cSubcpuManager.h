#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "panel/PanelEntryPoints.h"
#include "panel/cPanelCallback.h"
#include "panel/cPanelInterface.h"
#include "panel/cSubcpuLink.h"

#include "subcpu/cSubcpuDelegate.h"

// The panel service: owns the link (serial port and sub-CPU driver), brings it up, answers
// switch and version queries by switch index and passes the sub-CPU's switch and power-off
// events on to the panel. Its delegate side is for its own driver only.
class cSubcpuManager : private cSubcpuDelegate, public cPanelInterface {
  public:
    cSubcpuManager() = default;
    // Ends the receive thread before the port, the driver and this object go.
    ~cSubcpuManager() override;

    cSubcpuManager(const cSubcpuManager&) = delete;
    cSubcpuManager& operator=(const cSubcpuManager&) = delete;

    // The panel to notify (not owned); may be replaced while the service runs.
    void setPanel(cPanelCallback* panel) { pPanel.store(panel); }

    // Brings the link up, once: a second call on a running service does nothing. Logs the
    // first reason, if any, why the link does not work.
    void start() override;
    void requestSwitchStatus(int index) override;
    int getSubcpuVersionMajor() override;
    int getSubcpuVersionMinor() override;
    int getSubcpuVersionBuild() override;
    bool getSwitchStatus(int index) override;

    // The sub-CPU's part of the start-up: transmission, handshake, switch scan.
    void SetupSubcpu();
    // Whether start() opened the line (the front end may add why not); main thread only.
    bool lineOpenedAtStart() const { return openedAtStart; }

  private:
    // The bring-up as this service does it: the line waited for as StpLineWaitMs allows, on
    // without a line, the switch scan with StpSwScanLines.
    cSubcpuLink::Plan plan();
    // A job that waits for the line without end (StpLineWaitMs < 0, the power-off wait) also
    // waits out a hang-up: this thread opens the line again once the device is back and
    // brings the link up anew, so the power switch works again.
    void keepLineUp();
    // False when the service is being torn down meanwhile.
    bool reopenLine();
    // Logs why the link does not work; only the first reason of a start counts, since the
    // later ones follow from it (no device means no answer either).
    void reportFault(const std::string& reason);

    void ReceivedSwitchOn(short row, short column) override;
    void ReceivedSwitchOff(short row, short column) override;
    void ReceivedRequestPowerOff() override;
    void ReceivedReplySwitchOn(short row, short column) override;
    void ReceivedReplySwitchOff(short row, short column) override;
    void ReceivedLineHangup() override;

    // Read on the receive thread, written on the main thread.
    std::atomic<cPanelCallback*> pPanel{nullptr};
    cSubcpuLink* pLink = nullptr;
    // Main thread only, and the keeper once it runs (it alone then changes the link).
    bool faultReported = false;
    // Set by start() before the keeper runs.
    bool openedAtStart = false;

    std::thread keeper;
    std::mutex keeperMutex;
    std::condition_variable keeperWake;
    // Under keeperMutex.
    bool lineHungUp = false;
    bool stopping = false;
};

// The one service of the process, null while there is none.
extern cSubcpuManager* pSubcpuManager;
