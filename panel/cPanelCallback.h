#pragma once

// What the panel service reports to its user. Called on the service's receive thread,
// possibly before the service's creation has returned.
class cPanelCallback {
  public:
    virtual void onSwitchEvent(int index, bool on) = 0;
    virtual void onRequestPowerOff() = 0;
    virtual void onReplySwitchEvent(int index, bool on) = 0;
    virtual ~cPanelCallback() {}
};
