#include "panel/cBringUp.h"

void cBringUp::start(cSubcpuDriver& driver) {
    driver.StartSerialTx();
    driver.SendReadyRequest();
    attempts = 1;
    state = STATE_ASKING;
}

bool cBringUp::waitOver(cSubcpuDriver& driver) {
    if (state != STATE_ASKING) return false;
    if (driver.TakeReadyVersion()) {
        answered(driver);
        return false;
    }
    if (attempts < cSubcpuDriver::kReadyAttempts) {
        ++attempts;
        driver.SendReadyRequest();
        return true;
    }
    state = STATE_SILENT;
    if (steps.switchScan && steps.scanWithoutAnswer) setUpScan(driver);
    return false;
}

bool cBringUp::answeredLate(cSubcpuDriver& driver) {
    if (state != STATE_SILENT || !driver.TakeReadyVersion()) return false;
    answered(driver);
    return true;
}

void cBringUp::answered(cSubcpuDriver& driver) {
    state = STATE_ANSWERED;
    if (steps.switchScan) setUpScan(driver);
}

void cBringUp::setUpScan(cSubcpuDriver& driver) const {
    driver.SetupSw(static_cast<short>(steps.switchScanLines), 1, 0);
    driver.StartScanSw();
}
