#pragma once

#include "panel/cPanelCallback.h"
#include "panel/cPanelInterface.h"

// The front end's way into the panel service: a process-wide singleton that obtains the
// service through newPanel(), forwards queries to it and receives its events. Queries made
// without a service give neutral answers (switch off, version -1). Main thread only.
class cPanel : public cPanelCallback {
  public:
    static cPanel* getInstance();
    // Deletes the singleton (which hands the service back) and forgets it.
    static void destroy();

    ~cPanel() override;

    cPanel(const cPanel&) = delete;
    cPanel& operator=(const cPanel&) = delete;

    // Brings the service up; returns when the link is up or given up.
    void init();

    // Asks for one switch, then pauses delayMs if that is positive.
    void requestSwitchStatus(int index, int delayMs);
    bool getSwitchStatus(int index);
    int getSubcpuVersionMajor();
    int getSubcpuVersionMinor();
    int getSubcpuVersionBuild();

    // Events from the service, on its receive thread. They may arrive during init() and use
    // no member: switch state lives in the driver, power-off in a global flag.
    void onSwitchEvent(int index, bool on) override;
    void onRequestPowerOff() override;
    void onReplySwitchEvent(int index, bool on) override;

  private:
    cPanel() = default;

    cPanelInterface* pInterface = nullptr;
    static cPanel* instance;
};
