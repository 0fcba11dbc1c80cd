#include "app/paneld/Dispatch.h"

#include <cstring>
#include <string>

namespace paneld {

namespace {

struct ScanSource {
    const char* name;
    void (cSubcpuDriver::*start)();
    void (cSubcpuDriver::*stop)();
};
// The names of the toolbox's scan subcommand, one scan-control command each.
const ScanSource kScanSources[] = {
    {"switch", &cSubcpuDriver::StartScanSw, &cSubcpuDriver::StopScanSw},
    {"led", &cSubcpuDriver::StartScanLed, &cSubcpuDriver::StopScanLed},
    {"encoder", &cSubcpuDriver::StartScanEncoder, &cSubcpuDriver::StopScanEncoder},
    {"analog", &cSubcpuDriver::StartScanAd, &cSubcpuDriver::StopScanAd},
    {"gpio", &cSubcpuDriver::StartScanGpio, &cSubcpuDriver::StopScanGpio},
    {"serial", &cSubcpuDriver::StartSerialTx, &cSubcpuDriver::StopSerialTx},
    {"keys", &cSubcpuDriver::StartScanKeyScan, &cSubcpuDriver::StopScanKeyScan},
    {"accelerometer", &cSubcpuDriver::StartAccelerometer, &cSubcpuDriver::StopAccelerometer},
    {"valve", &cSubcpuDriver::StartValveMotor, &cSubcpuDriver::StopValveMotor},
    // "all" is a packet of its own: every source both ways, where the driver's StartScan and
    // StopScan each leave one d2 source out.
    {"all", nullptr, nullptr},
};

void scanControl(cSubcpuDriver& driver, cSerialPort& port, const std::string& source, bool start) {
    for (const ScanSource& known : kScanSources) {
        if (source != known.name) continue;
        if (known.start != nullptr) {
            (driver.*(start ? known.start : known.stop))();
            continue;
        }
        unsigned char packet[subcpu::kPacketSize] = {
            subcpu::OUT_SCAN_CONTROL, subcpu::scan::D1_ALL_SCANS, subcpu::scan::D2_ALL_SOURCES,
            start ? subcpu::scan::START : subcpu::scan::STOP};
        port.Write(packet, subcpu::kPacketSize);
    }
}

}  // namespace

bool permitted(const Request& request, const cClient::Peer& peer) {
    return request.access == Access::Read || peer.admin;
}

cStatusRounds::eKind roundKind(const Request& request) {
    switch (request.kind) {
        case RequestKind::GpioGet:
            return cStatusRounds::GPIO;
        case RequestKind::Analog:
            return request.flag ? cStatusRounds::ANALOG_RAW : cStatusRounds::ANALOG;
        default:
            return cStatusRounds::SWITCH;
    }
}

void requestStatus(cSubcpuDriver& driver, cStatusRounds::eKind kind, int index) {
    const auto value = static_cast<short>(index);
    switch (kind) {
        case cStatusRounds::SWITCH:
            driver.RequestSwitchStatus(static_cast<short>(index >> 3),
                                       static_cast<short>(index & 7));
            break;
        case cStatusRounds::GPIO:
            driver.RequestGpioStatus(value);
            break;
        case cStatusRounds::ANALOG:
            driver.RequestAdValue(value);
            break;
        case cStatusRounds::ANALOG_RAW:
        case cStatusRounds::KIND_COUNT:
            driver.RequestAdRawValue(value);
            break;
    }
}

void carryOut(const Request& request, cSubcpuDriver& driver, cSerialPort& port) {
    const auto a = static_cast<short>(request.a);
    switch (request.kind) {
        case RequestKind::SwitchSetup:
            driver.SetupSw(a, 1, 0);
            break;
        case RequestKind::GpioSet:
            for (const auto& [line, level] : request.outputs)
                driver.SendGpioOutState(static_cast<short>(line), static_cast<short>(level));
            break;
        case RequestKind::Led:
            driver.SendLedState(a, static_cast<short>(request.b), static_cast<short>(request.c));
            break;
        case RequestKind::Mute:
            driver.SendMuteCtrlState(a);
            break;
        case RequestKind::Valve:
            driver.SendValveMotorStep(a);
            break;
        case RequestKind::Scan:
            for (const std::string& source : request.sources)
                scanControl(driver, port, source, request.flag);
            break;
        case RequestKind::Send: {
            unsigned char packet[subcpu::kPacketSize];
            std::memcpy(packet, request.packet, sizeof(packet));
            port.Write(packet, subcpu::kPacketSize);
            break;
        }
        case RequestKind::HostPowerOff:
            driver.SendPowerOff();
            break;
        default:
            break;
    }
}

}  // namespace paneld
