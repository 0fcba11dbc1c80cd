/*
 * Hands the front end's queries to the service that init() obtains, with fixed answers until then,
 * and turns the service's power-off event into a global flag.
 */
#include "panel/cPanel.h"

#include "panel/PanelEntryPoints.h"
#include "panel/PanelGlobals.h"

#include "base/cDelay.h"

cPanel* cPanel::instance = nullptr;

cPanel* cPanel::getInstance() {
    if (instance == nullptr) instance = new cPanel();
    return instance;
}

// Without an instance this is a no-op; a later getInstance() builds a new object that needs its
// own init().
void cPanel::destroy() {
    delete instance;
    instance = nullptr;
}

cPanel::~cPanel() {
    // The service ends its receive thread before deletePanel() returns, so no event can reach
    // this object once it is gone.
    if (pInterface != nullptr) deletePanel();
}

void cPanel::init() { pInterface = newPanel(this); }

// The reply arrives on the receive thread, so getSwitchStatus() may still give the old state
// unless delayMs leaves time for it.
void cPanel::requestSwitchStatus(int index, int delayMs) {
    if (pInterface == nullptr) return;
    pInterface->requestSwitchStatus(index);
    // The test guards the cast, which would turn -1 into 4294967295.
    if (delayMs > 0) cDelay::mdelay(static_cast<unsigned int>(delayMs));
}

bool cPanel::getSwitchStatus(int index) {
    return pInterface != nullptr && pInterface->getSwitchStatus(index);
}
int cPanel::getSubcpuVersionMajor() {
    return pInterface != nullptr ? pInterface->getSubcpuVersionMajor() : -1;
}
int cPanel::getSubcpuVersionMinor() {
    return pInterface != nullptr ? pInterface->getSubcpuVersionMinor() : -1;
}
int cPanel::getSubcpuVersionBuild() {
    return pInterface != nullptr ? pInterface->getSubcpuVersionBuild() : -1;
}

void cPanel::onSwitchEvent(int /*index*/, bool /*on*/) {}
void cPanel::onReplySwitchEvent(int /*index*/, bool /*on*/) {}
void cPanel::onRequestPowerOff() { powerOff = true; }
