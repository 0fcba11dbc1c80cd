#include "app/paneld/Dispatch.h"

#include <string>
#include <vector>

namespace paneld {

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
        case RequestKind::Scan: {
            // Names were checked when the request was read.
            std::vector<subcpu::scan::NamedSource> sources;
            for (const std::string& name : request.sources) {
                if (const subcpu::scan::NamedSource* source = subcpu::scan::findNamedSource(name))
                    sources.push_back(*source);
            }
            driver.SendScanControl(sources, request.flag);
            break;
        }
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
