// vantorel-panel: prints which front-panel switches are on, or waits for the sub-CPU's
// power-off request.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>

#include "app/cString.h"

#include "panel/PanelGlobals.h"
#include "panel/cPanel.h"

#include "base/cDelay.h"
#include "base/cLog.h"

namespace {

constexpr int kSwitchesPerScanLine = 8;
constexpr unsigned int kReplyWaitMs = 50;
constexpr unsigned int kPowerOffPollMs = 200;

const option kLongOptions[] = {
    {"wait-poweroff", no_argument, nullptr, 'w'},
    {"scan-line", required_argument, nullptr, 's'},
    {nullptr, 0, nullptr, 0},
};

// Keeps the low 32 bits of the number, as two's complement.
int toInt32(long value) { return static_cast<int>(static_cast<uint32_t>(value)); }

// Returns whether the power-off wait was asked for. Unknown options and missing arguments
// are reported by getopt_long and otherwise ignored.
bool parseOptions(int argc, char** argv) {
    bool waitPowerOff = false;
    int option;
    while ((option = getopt_long(argc, argv, "ws:", kLongOptions, nullptr)) != -1) {
        if (option == 'w') waitPowerOff = true;
        if (option == 's') StpSwScanLines = toInt32(std::strtol(optarg, nullptr, 10));
    }
    return waitPowerOff;
}

void waitForPowerOff() {
    while (!powerOff) cDelay::mdelay(kPowerOffPollMs);
}

// The number of switches on the configured scan lines, in 32-bit arithmetic; a result of
// zero or less means no switch.
int switchCount() {
    return static_cast<int>(static_cast<uint32_t>(StpSwScanLines) * kSwitchesPerScanLine);
}

void printSwitchesOn() {
    cPanel* panel = cPanel::getInstance();
    const int count = switchCount();
    for (int index = 0; index < count; ++index) panel->requestSwitchStatus(index, 0);
    // The replies are not awaited one by one: whatever arrived within this wait counts.
    cDelay::mdelay(kReplyWaitMs);

    cString line;
    for (int index = 0; index < count; ++index) {
        if (!panel->getSwitchStatus(index)) continue;
        if (!line.empty()) line.append(",");
        line.append(std::to_string(index));
    }
    if (!line.empty()) {
        line.insert(0, "(");
        line.append(")");
    }
    std::puts(line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const bool waitPowerOff = parseOptions(argc, argv);
    cLog::getInstance()->setLogLevel(cLog::LOG_INFO);
    cPanel::getInstance()->init();
    if (waitPowerOff) {
        waitForPowerOff();
    } else {
        printSwitchesOn();
    }
    cPanel::getInstance()->destroy();
    return 0;
}
