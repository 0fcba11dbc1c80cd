#pragma once

#include <atomic>

#include "panel/PanelEntryPoints.h"
#include "panel/cPanelCallback.h"
#include "panel/cPanelInterface.h"

#include "subcpu/cSubcpuDelegate.h"
#include "subcpu/cSubcpuDriver.h"

#include "serial/cSerialPort.h"

// The panel service: owns the serial port and the sub-CPU driver, brings the link up, answers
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

    void start() override;
    void requestSwitchStatus(int index) override;
    int getSubcpuVersionMajor() override;
    int getSubcpuVersionMinor() override;
    int getSubcpuVersionBuild() override;
    bool getSwitchStatus(int index) override;

    // The sub-CPU's part of the start-up: transmission, handshake, switch scan.
    void SetupSubcpu();

  private:
    void ReceivedSwitchOn(short row, short column) override;
    void ReceivedSwitchOff(short row, short column) override;
    void ReceivedRequestPowerOff() override;
    void ReceivedReplySwitchOn(short row, short column) override;
    void ReceivedReplySwitchOff(short row, short column) override;

    // Read on the receive thread, written on the main thread.
    std::atomic<cPanelCallback*> pPanel{nullptr};
    cSerialPort* pSerialPort = nullptr;
    cSubcpuDriver* pDriver = nullptr;
};

// The one service of the process, null while there is none.
extern cSubcpuManager* pSubcpuManager;
