#include "app/paneld/Dispatch.h"

#include <string>

namespace paneld {

namespace {

// One scan-control packet per source, "all" included; a closed port sends nothing.
void scanControl(cSubcpuDriver& driver, const std::string& name, bool start) {
    const subcpu::scan::NamedSource* source = subcpu::scan::findNamedSource(name);
    if (source == nullptr) return;
    unsigned char packet[subcpu::kPacketSize] = {subcpu::OUT_SCAN_CONTROL, source->d1, source->d2,
                                                 start ? subcpu::scan::START : subcpu::scan::STOP};
    driver.SendPacket(packet);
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
            driver.RequestSwitchStatus(static_cast<short>(subcpu::switchRow(index)),
                                       static_cast<short>(subcpu::switchColumn(index)));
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

void carryOut(const Request& request, cSubcpuDriver& driver) {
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
                scanControl(driver, source, request.flag);
            break;
        case RequestKind::Send: {
            driver.SendPacket(request.packet);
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
