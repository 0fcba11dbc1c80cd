#include "app/panelctl/cMessageMonitor.h"

#include <utility>
#include <variant>

#include "app/panelctl/PanelNames.h"

namespace panelctl {

cMessageMonitor::cMessageMonitor(cLineQueue& queue, eFormat format, bool withRaw,
                                 protocol::EventFilter wanted)
    : lines(queue),
      lineFormat(format),
      showRaw(withRaw),
      filter(std::move(wanted)),
      decoder([this](const panel::Event& event) { show(event); }) {
    // The names are read here, before the receive thread shows the first event.
    panelName(panel::LineUp{});
}

void cMessageMonitor::show(const panel::Event& event) {
    // The device hung up: the monitor ends, for no message will come.
    if (std::holds_alternative<panel::LineDown>(event.message)) {
        lines.end();
        return;
    }
    if (!showing.load() || !filter.passes(event)) return;
    lines.push(protocol::monitorLine(event, form(lineFormat), showRaw, panelName(event.message)));
}

std::string cMessageMonitor::eventLine(const nlohmann::ordered_json& object, eFormat format) {
    panel::Event event;
    if (!protocol::eventFromJson(object, event)) return {};
    // The bytes when the daemon sent them: it sends them to a monitor that asked.
    return protocol::monitorLine(event, form(format), true, panelName(event.message));
}

}  // namespace panelctl
