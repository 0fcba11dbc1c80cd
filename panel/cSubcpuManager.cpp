#include "panel/cSubcpuManager.h"

#include <new>

#include "panel/PanelGlobals.h"

cSubcpuManager* pSubcpuManager = nullptr;

namespace {

constexpr int kSwitchIndexMax = 127;
constexpr int kReceivePriority = 5;  // SCHED_FIFO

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
    // Cancelled and joined first: after this nothing reads the port or calls this object.
    if (pDriver != nullptr) {
        pDriver->stopThread();
        pDriver->waitThreadTermination();
    }
    if (pSerialPort != nullptr) {
        // The port's own destructor leaves the descriptor open; the owner closes it.
        pSerialPort->Close();
        delete pSerialPort;
        pSerialPort = nullptr;
    }
    delete pDriver;
    pDriver = nullptr;
}

void cSubcpuManager::start() {
    pSerialPort = new (std::nothrow) cSerialPort();
    pDriver = new (std::nothrow) cSubcpuDriver();
    if (pDriver == nullptr) return;
    pDriver->OpenPort(pSerialPort, SUBCPU_BAUD_115200);
    // The delegate is in place before the first byte can be decoded.
    pDriver->SetDelegate(this);
    pDriver->setThreadPriority(kReceivePriority);
    if (pSerialPort != nullptr && pSerialPort->isOpen()) pDriver->startThread();
    SetupSubcpu();
}

void cSubcpuManager::SetupSubcpu() {
    if (pDriver == nullptr) return;
    pDriver->StartSerialTx();
    // Whether the sub-CPU answered or not, the switch scan is set up all the same.
    pDriver->CheckSubcpuReady();
    pDriver->SetupSw(static_cast<short>(StpSwScanLines), 1, 0);
    pDriver->StartScanSw();
}

void cSubcpuManager::requestSwitchStatus(int index) {
    if (!isSwitchIndex(index) || pDriver == nullptr) return;
    pDriver->RequestSwitchStatus(static_cast<short>(switchRow(index)),
                                 static_cast<short>(switchColumn(index)));
}

bool cSubcpuManager::getSwitchStatus(int index) {
    if (!isSwitchIndex(index) || pDriver == nullptr) return false;
    return pDriver->getImageSwitch(static_cast<unsigned char>(switchRow(index)),
                                   static_cast<unsigned char>(switchColumn(index)));
}

int cSubcpuManager::getSubcpuVersionMajor() {
    return pDriver != nullptr ? pDriver->versionMajor.load() : -1;
}
int cSubcpuManager::getSubcpuVersionMinor() {
    return pDriver != nullptr ? pDriver->versionMinor.load() : -1;
}
int cSubcpuManager::getSubcpuVersionBuild() {
    return pDriver != nullptr ? pDriver->versionBuild.load() : -1;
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
