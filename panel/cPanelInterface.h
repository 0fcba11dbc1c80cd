#pragma once

// The panel service as its user sees it. Switch indices are row * 8 + column, 0..127.
class cPanelInterface {
  public:
    virtual void start() = 0;
    // Asks the sub-CPU for one switch; the answer updates what getSwitchStatus reports.
    virtual void requestSwitchStatus(int index) = 0;
    virtual int getSubcpuVersionMajor() = 0;
    virtual int getSubcpuVersionMinor() = 0;
    virtual int getSubcpuVersionBuild() = 0;
    // The last known state of one switch.
    virtual bool getSwitchStatus(int index) = 0;

  protected:
    // Only deletePanel() destroys the service, never a user through this interface.
    ~cPanelInterface() = default;
};
