#include "panel/cSubcpuManager.h"

#include <chrono>
#include <new>

#include "panel/PanelGlobals.h"

#include "subcpu/SubcpuPacket.h"

#include "base/cLog.h"

cSubcpuManager* pSubcpuManager = nullptr;

namespace {

// How often the keeper looks for a device that hung up; the sub-CPU takes longer to restart.
constexpr std::chrono::milliseconds kReopenRetry{100};

// Negative indices compare as large unsigned numbers and are refused with the rest.
bool isSwitchIndex(int index) {
    return static_cast<unsigned int>(index) < static_cast<unsigned int>(subcpu::kSwitchCount);
}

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
    {
        std::lock_guard<std::mutex> lock(keeperMutex);
        stopping = true;
    }
    keeperWake.notify_all();
    if (keeper.joinable()) keeper.join();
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
    if (!StpDevicePath.empty()) pLink->setDevicePath(StpDevicePath);
    const cSubcpuLink::Plan steps = plan();
    openedAtStart = pLink->openLine(steps);
    // The delegate is in place before the first byte can be decoded.
    pLink->startReceiving(steps, this, nullptr);
    SetupSubcpu();
    if (StpLineWaitMs < 0 && pLink->receiving()) keeper = std::thread([this] { keepLineUp(); });
}

void cSubcpuManager::ReceivedLineHangup() {
    {
        std::lock_guard<std::mutex> lock(keeperMutex);
        lineHungUp = true;
    }
    keeperWake.notify_all();
}

void cSubcpuManager::keepLineUp() {
    std::unique_lock<std::mutex> lock(keeperMutex);
    for (;;) {
        keeperWake.wait(lock, [this] { return stopping || lineHungUp; });
        if (stopping) return;
        lineHungUp = false;
        lock.unlock();
        cLog::getInstance()->log(cLog::LOG_WARNING, "%s hung up; waiting for it to come back",
                                 pLink->devicePath().c_str());
        const bool back = reopenLine();
        lock.lock();
        if (!back) return;
    }
}

bool cSubcpuManager::reopenLine() {
    // Quiet: the device is expected to be missing for a while, and the one line said so.
    cSubcpuLink::Plan quiet = plan();
    quiet.lockWaitMs = 0;
    quiet.onLineTaken = nullptr;
    quiet.onFault = nullptr;
    while (!pLink->tryReopen()) {
        std::unique_lock<std::mutex> lock(keeperMutex);
        if (keeperWake.wait_for(lock, kReopenRetry, [this] { return stopping; })) return false;
    }
    pLink->startReceiving(quiet, this, nullptr);
    pLink->setUpSubcpu(quiet);
    return true;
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
    pLink->driver().RequestSwitchStatus(static_cast<short>(subcpu::switchRow(index)),
                                        static_cast<short>(subcpu::switchColumn(index)));
}

bool cSubcpuManager::getSwitchStatus(int index) {
    if (!isSwitchIndex(index) || pLink == nullptr) return false;
    return pLink->driver().getImageSwitch(static_cast<unsigned char>(subcpu::switchRow(index)),
                                          static_cast<unsigned char>(subcpu::switchColumn(index)));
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
    if (cPanelCallback* panel = pPanel.load())
        panel->onSwitchEvent(subcpu::switchIndex(row, column), true);
}

void cSubcpuManager::ReceivedSwitchOff(short row, short column) {
    if (cPanelCallback* panel = pPanel.load())
        panel->onSwitchEvent(subcpu::switchIndex(row, column), false);
}

void cSubcpuManager::ReceivedReplySwitchOn(short row, short column) {
    if (cPanelCallback* panel = pPanel.load())
        panel->onReplySwitchEvent(subcpu::switchIndex(row, column), true);
}

void cSubcpuManager::ReceivedReplySwitchOff(short row, short column) {
    if (cPanelCallback* panel = pPanel.load())
        panel->onReplySwitchEvent(subcpu::switchIndex(row, column), false);
}

void cSubcpuManager::ReceivedRequestPowerOff() {
    if (cPanelCallback* panel = pPanel.load()) panel->onRequestPowerOff();
}
