#include "app/paneld/Dispatch.h"

#include <string>
#include <variant>
#include <vector>

#include "app/protocol/ProtocolNames.h"

namespace paneld {

namespace {

// Each change request's commands; the other requests send none.
struct CarryOut {
    cSubcpuDriver& driver;

    void operator()(const SwitchSetupRequest& setup) const {
        driver.SetupSw(static_cast<short>(setup.scanLines), 1, 0);
    }
    void operator()(const GpioSetRequest& set) const {
        for (const GpioOutput& output : set.outputs)
            driver.SendGpioOutState(static_cast<short>(output.line),
                                    static_cast<short>(output.level));
    }
    void operator()(const LedRequest& led) const {
        driver.SendLedState(static_cast<short>(led.led), static_cast<short>(led.color),
                            static_cast<short>(led.mode));
    }
    void operator()(const MuteRequest& mute) const {
        driver.SendMuteCtrlState(static_cast<short>(mute.on ? 1 : 0));
    }
    void operator()(const ValveRequest& valve) const {
        driver.SendValveMotorStep(static_cast<short>(valve.step));
    }
    void operator()(const ScanRequest& scan) const {
        // Names were checked when the request was read.
        std::vector<subcpu::scan::NamedSource> sources;
        for (const std::string& name : scan.sources) {
            if (const subcpu::scan::NamedSource* source = subcpu::scan::findNamedSource(name))
                sources.push_back(*source);
        }
        driver.SendScanControl(sources, scan.start);
    }
    void operator()(const SendRequest& send) const { driver.SendPacket(send.packet); }
    void operator()(const HostPowerOffRequest&) const { driver.SendPowerOff(); }
    template <typename Other>
    void operator()(const Other&) const {}
};

}  // namespace

bool permitted(const Request& request, bool admin) {
    return accessOf(request) == Access::Read || admin;
}

cStatusRounds::eKind roundKind(const QueryRequest& query) {
    switch (query.kind) {
        case QueryRequest::Kind::Gpio:
            return cStatusRounds::GPIO;
        case QueryRequest::Kind::Analog:
            return query.raw ? cStatusRounds::ANALOG_RAW : cStatusRounds::ANALOG;
        case QueryRequest::Kind::Switches:
            break;
    }
    return cStatusRounds::SWITCH;
}

void requestStatus(cSubcpuDriver& driver, cStatusRounds::eKind kind, int index) {
    const auto value = static_cast<short>(index);
    switch (kind) {
        case cStatusRounds::SWITCH:
            // Switches are addressed by row and column, so the index is split; the other kinds use
            // it as it is.
            driver.RequestSwitchStatus(static_cast<short>(subcpu::switchRow(index)),
                                       static_cast<short>(subcpu::switchColumn(index)));
            break;
        case cStatusRounds::GPIO:
            driver.RequestGpioStatus(value);
            break;
        case cStatusRounds::ANALOG:
            driver.RequestAdValue(value);
            break;
        // KIND_COUNT shares this branch, but roundKind() does not return it.
        case cStatusRounds::ANALOG_RAW:
        case cStatusRounds::KIND_COUNT:
            driver.RequestAdRawValue(value);
            break;
    }
}

Result queryResult(const cStatusRounds::Query& query) {
    if (!query.asked.empty() && query.answered.empty())
        return ErrorResult{protocol::kErrorNoAnswer, "the sub-CPU answered none of it"};
    QueryResult result;
    result.kind = query.kind == cStatusRounds::SWITCH ? QueryRequest::Kind::Switches
                  : query.kind == cStatusRounds::GPIO ? QueryRequest::Kind::Gpio
                                                      : QueryRequest::Kind::Analog;
    for (const auto& [index, reply] : query.answered)
        result.answered.push_back({index, reply.value, reply.hold});
    for (int index : query.asked) {
        if (query.answered.count(index) == 0) result.unanswered.push_back(index);
    }
    return result;
}

void carryOut(const Request& request, cSubcpuDriver& driver) {
    std::visit(CarryOut{driver}, request);
}

}  // namespace paneld
