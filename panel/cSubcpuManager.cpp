#include "panel/cSubcpuManager.h"

#include <new>

#include "panel/PanelGlobals.h"

#include "base/cLog.h"

cSubcpuManager* pSubcpuManager = nullptr;

namespace {

constexpr int kSwitchIndexMax = 127;

// Negative indices compare as large unsigned numbers and are refused with the rest.
bool isSwitchIndex(int index) { return static_cast<unsigned int>(index) <= kSwitchIndexMax; }
int switchRow(int index) { return index >> 3; }
int switchColumn(int index) { return index & 7; }
int switchIndex(short row, short column) { return static_cast<short>((row << 3) | column); }

}  // namespace

cPanelInterface* newPanel(cPanelCallback* panel) {
    if (pSubcpuManager != nullptr) {
        pSubcpuManager->setPanel(panel);
        return pSubcpuManager;
    }
    cSubcpuManager* manager = new (std::nothrow) cSubcpuManager();
    if (manager == nullptr) return nullptr;
    // Registered before the start, so that events during the start-up reach the panel.
    manager->setPanel(panel);
    pSubcpuManager = manager;
    manager->start();
    return pSubcpuManager;
}

void deletePanel() {
    if (pSubcpuManager == nullptr) return;
    delete pSubcpuManager;
    pSubcpuManager = nullptr;
}

cSubcpuManager::~cSubcpuManager() {
    // The link ends its receive thread before the port and the driver go, so nothing calls
    // this object after it.
    delete pLink;
    pLink = nullptr;
}

cSubcpuLink::Plan cSubcpuManager::plan() {
    cSubcpuLink::Plan plan;
    plan.lockWaitMs = StpLineWaitMs;
    plan.onLineTaken = [](const std::string& taken) {
        // Only a wait without end says so: a bounded one ends in a fault line if it fails.
        if (StpLineWaitMs < 0) {
            cLog::getInstance()->log(cLog::LOG_INFO, "%s; waiting until it is free", taken.c_str());
        }
    };
    plan.onFault = [this](const std::string& reason) { reportFault(reason); };
    plan.carryOn = true;
    plan.switchScan = true;
    plan.switchScanLines = StpSwScanLines;
    return plan;
}

void cSubcpuManager::start() {
    // A second start would leave a second port, driver and thread behind, the first thread
    // still calling this object.
    if (pLink != nullptr) return;
    pLink = new (std::nothrow) cSubcpuLink();
    if (pLink == nullptr) return;
    const cSubcpuLink::Plan steps = plan();
    pLink->openLine(steps);
    // The delegate is in place before the first byte can be decoded.
    pLink->startReceiving(steps, this, nullptr);
    SetupSubcpu();
}

void cSubcpuManager::reportFault(const std::string& reason) {
    if (faultReported) return;
    faultReported = true;
    cLog::getInstance()->log(cLog::LOG_ERROR, "%s", reason.c_str());
}

void cSubcpuManager::SetupSubcpu() {
    if (pLink == nullptr) return;
    // Whether the sub-CPU answered or not, the switch scan is set up all the same.
    pLink->setUpSubcpu(plan());
}

void cSubcpuManager::requestSwitchStatus(int index) {
    if (!isSwitchIndex(index) || pLink == nullptr) return;
    pLink->driver().RequestSwitchStatus(static_cast<short>(switchRow(index)),
                                        static_cast<short>(switchColumn(index)));
}

bool cSubcpuManager::getSwitchStatus(int index) {
    if (!isSwitchIndex(index) || pLink == nullptr) return false;
    return pLink->driver().getImageSwitch(static_cast<unsigned char>(switchRow(index)),
                                          static_cast<unsigned char>(switchColumn(index)));
}

int cSubcpuManager::getSubcpuVersionMajor() {
    return pLink != nullptr ? pLink->driver().versionMajor.load() : -1;
}
int cSubcpuManager::getSubcpuVersionMinor() {
    return pLink != nullptr ? pLink->driver().versionMinor.load() : -1;
}
int cSubcpuManager::getSubcpuVersionBuild() {
    return pLink != nullptr ? pLink->driver().versionBuild.load() : -1;
}

void cSubcpuManager::ReceivedSwitchOn(short row, short column) {
    if (cPanelCallback* panel = pPanel.load()) panel->onSwitchEvent(switchIndex(row, column), true);
}

void cSubcpuManager::ReceivedSwitchOff(short row, short column) {
    if (cPanelCallback* panel = pPanel.load())
        panel->onSwitchEvent(switchIndex(row, column), false);
}

void cSubcpuManager::ReceivedReplySwitchOn(short row, short column) {
    if (cPanelCallback* panel = pPanel.load())
        panel->onReplySwitchEvent(switchIndex(row, column), true);
}

void cSubcpuManager::ReceivedReplySwitchOff(short row, short column) {
    if (cPanelCallback* panel = pPanel.load())
        panel->onReplySwitchEvent(switchIndex(row, column), false);
}

void cSubcpuManager::ReceivedRequestPowerOff() {
    if (cPanelCallback* panel = pPanel.load()) panel->onRequestPowerOff();
}
