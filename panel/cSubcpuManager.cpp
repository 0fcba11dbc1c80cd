#include "panel/cSubcpuManager.h"

#include <new>

#include "panel/PanelGlobals.h"
#include "panel/SubcpuLink.h"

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
    // A second start would leave a second port, driver and thread behind, the first thread
    // still calling this object.
    if (pSerialPort != nullptr || pDriver != nullptr) return;
    pSerialPort = new (std::nothrow) cSerialPort();
    pDriver = new (std::nothrow) cSubcpuDriver();
    if (pDriver == nullptr) return;
    openLine();
    // The delegate is in place before the first byte can be decoded.
    pDriver->SetDelegate(this);
    pDriver->setThreadPriority(panel::kReceivePriority);
    if (pSerialPort != nullptr && pSerialPort->isOpen()) startReceiving();
    SetupSubcpu();
}

void cSubcpuManager::openLine() {
    if (pSerialPort != nullptr) pSerialPort->setLockWaitMs(0);
    pDriver->OpenPort(pSerialPort, panel::kLineRate);
    if (pSerialPort == nullptr) return;
    const bool taken = pSerialPort->getOpenFault() == cSerialPort::OPEN_FAULT_LINE_TAKEN;
    if (taken && StpLineWaitMs != 0) {
        if (StpLineWaitMs < 0) {
            cLog::getInstance()->log(cLog::LOG_INFO,
                                     "%s is in use by another program; waiting until it is free",
                                     cSerialPort::kDevicePath);
        }
        pSerialPort->setLockWaitMs(StpLineWaitMs);
        pDriver->OpenPort(pSerialPort, panel::kLineRate);
    }
    const std::string fault = panel::openFaultText(*pSerialPort);
    if (!fault.empty()) reportFault(fault);
}

void cSubcpuManager::startReceiving() {
    if (pDriver->startThread() == 0 || pDriver->getStartError() == 0) return;
    reportFault(panel::receiveThreadFaultText(pDriver->getStartError()));
}

void cSubcpuManager::reportFault(const std::string& reason) {
    if (faultReported) return;
    faultReported = true;
    cLog::getInstance()->log(cLog::LOG_ERROR, "%s", reason.c_str());
}

void cSubcpuManager::SetupSubcpu() {
    if (pDriver == nullptr) return;
    pDriver->StartSerialTx();
    // Whether the sub-CPU answered or not, the switch scan is set up all the same.
    if (!pDriver->CheckSubcpuReady()) reportFault(panel::noAnswerText());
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
