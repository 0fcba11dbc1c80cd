#include "app/core/cPanelState.h"

#include <variant>

namespace {

// The state an event reports, as the event a watch starts with: never a reply, whatever
// told it, and without the packet, which this watch did not see arrive.
template <class Known>
void remember(Known& slot, const panel::Event& event, panel::Message state) {
    slot.known = true;
    slot.event.message = std::move(state);
    slot.event.at = event.at;
    slot.event.hasPacket = false;
    slot.event.initial = true;
}

}  // namespace

void cPanelState::panelEvent(const panel::Event& event) {
    if (const auto* sw = std::get_if<panel::SwitchState>(&event.message)) {
        if (sw->index < 0 || sw->index >= kSwitches) return;
        panel::SwitchState state = *sw;
        state.reply = false;
        remember(switches[sw->index], event, state);
    } else if (const auto* level = std::get_if<panel::GpioLevel>(&event.message)) {
        if (level->line < 0 || level->line >= cSubcpuDriver::kGpioLines) return;
        remember(gpio[level->line], event, panel::GpioLevel{level->line, level->level, false, 0});
    } else if (const auto* value = std::get_if<panel::AnalogValue>(&event.message)) {
        // A raw value is another scale; the state is the calibrated one.
        if (value->source == panel::AnalogSource::RawReply || value->channel < 0 ||
            value->channel >= cSubcpuDriver::kAdChannels) {
            return;
        }
        remember(analog[value->channel], event,
                 panel::AnalogValue{panel::AnalogSource::Event, value->channel, value->value});
    }
}

std::vector<panel::Event> cPanelState::snapshot() const {
    std::vector<panel::Event> events;
    for (const Known& sw : switches) {
        if (sw.known && std::get<panel::SwitchState>(sw.event.message).on)
            events.push_back(sw.event);
    }
    for (const Known& line : gpio) {
        if (line.known) events.push_back(line.event);
    }
    for (const Known& channel : analog) {
        if (channel.known) events.push_back(channel.event);
    }
    return events;
}
