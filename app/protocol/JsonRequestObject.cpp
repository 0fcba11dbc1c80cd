// Typed requests made into the objects a client sends: the client's half of JsonRequests.h, a
// translation unit of its own so that a client links no reader of request lines.

#include <utility>
#include <variant>

#include "app/protocol/EventFormat.h"
#include "app/protocol/JsonRequests.h"
#include "app/protocol/ProtocolNames.h"

namespace protocol {

namespace {

using nlohmann::ordered_json;

using Members = std::initializer_list<std::pair<const char*, ordered_json>>;

// The request's name, then its members in the order given.
ordered_json named(const char* request, Members members = {}) {
    ordered_json object = {{"request", request}};
    for (const auto& [name, value] : members) object[name] = value;
    return object;
}

// Each request's object, one visit with one case per request.
struct RequestObject {
    ordered_json operator()(const InfoRequest&) const { return named(kRequestInfo); }
    ordered_json operator()(const QueryRequest& query) const {
        ordered_json object;
        switch (query.kind) {
            case QueryKind::Switches:
                object = named(kRequestSwitches, {{"indices", query.indices}});
                break;
            case QueryKind::Gpio:
                object = named(kRequestGpioGet, {{"lines", query.indices}});
                break;
            case QueryKind::Analog:
            case QueryKind::AnalogRaw:
                object = named(kRequestAnalog, {{"channels", query.indices},
                                                {"raw", query.kind == QueryKind::AnalogRaw}});
                break;
        }
        if (query.waitMs != QueryRequest::kDefaultWaitMs) object["wait_ms"] = query.waitMs;
        return object;
    }
    ordered_json operator()(const MonitorRequest& monitor) const {
        ordered_json object =
            named(kRequestMonitor, {{"raw", monitor.raw}, {"replies", monitor.filter.replies}});
        if (!monitor.filter.events.empty()) object["events"] = monitor.filter.events;
        if (!monitor.filter.indices.empty()) object["indices"] = monitor.filter.indices;
        if (monitor.initial) object["initial"] = true;
        return object;
    }
    ordered_json operator()(const UnmonitorRequest&) const { return named(kRequestUnmonitor); }
    ordered_json operator()(const StatusRequest&) const { return named(kRequestStatus); }
    ordered_json operator()(const WaitPowerOffRequest&) const {
        return named(kRequestWaitPowerOff);
    }
    ordered_json operator()(const SwitchSetupRequest& setup) const {
        return named(kRequestSwitchSetup, {{"scan_lines", setup.scanLines}});
    }
    ordered_json operator()(const GpioSetRequest& set) const {
        ordered_json outputs = ordered_json::array();
        for (const GpioOutput& output : set.outputs)
            outputs.push_back({{"line", output.line}, {"level", output.level}});
        return named(kRequestGpioSet, {{"outputs", outputs}});
    }
    ordered_json operator()(const LedRequest& led) const {
        return named(kRequestLed, {{"led", led.led}, {"color", led.color}, {"mode", led.mode}});
    }
    ordered_json operator()(const MuteRequest& mute) const {
        return named(kRequestMute, {{"on", mute.on}});
    }
    ordered_json operator()(const ValveRequest& valve) const {
        return named(kRequestValve, {{"step", valve.step}});
    }
    ordered_json operator()(const ScanRequest& scan) const {
        return named(kRequestScan,
                     {{"action", scan.start ? "start" : "stop"}, {"sources", scan.sources}});
    }
    ordered_json operator()(const SendRequest& send) const {
        return named(kRequestSend, {{"packet", packetText(send.packet)}});
    }
    ordered_json operator()(const HostPowerOffRequest&) const {
        return named(kRequestHostPowerOff);
    }
    ordered_json operator()(const ClearPowerOffRequest&) const {
        return named(kRequestClearPowerOff);
    }
};

}  // namespace

nlohmann::ordered_json requestObject(const Request& request) {
    return std::visit(RequestObject{}, request);
}
}  // namespace protocol
