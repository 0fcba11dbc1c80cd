#include "app/faces/cInputMapper.h"

#include <linux/input.h>
#include <type_traits>

namespace {

const InputEvent kSync{EV_SYN, SYN_REPORT, 0};

}  // namespace

void cInputMapper::map(const panel::Event& event, cInputOutput& out) {
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, panel::SwitchState>) {
                // A status reply says what was already told by the events; a key pressed
                // again from a reply would be a press nobody made.
                if (m.reply || m.index < 0 || m.index >= cPanelDescription::kSwitches) return;
                const cPanelDescription::Switch& s = d.switches[m.index];
                if (s.input == cPanelDescription::eInput::None) return;
                const int type = s.input == cPanelDescription::eInput::Key ? EV_KEY : EV_SW;
                if (type == EV_KEY) down[m.index] = m.on;
                out.write({type, s.code, m.on ? 1 : 0});
                out.write(kSync);
            } else if constexpr (std::is_same_v<T, panel::EncoderStep>) {
                if (m.encoder < 0 || m.encoder >= cPanelDescription::kEncoders) return;
                const int axis = d.encoders[m.encoder].axis;
                if (axis < 0 || m.delta == 0) return;
                out.write({EV_REL, axis, m.delta});
                out.write(kSync);
            } else if constexpr (std::is_same_v<T, panel::PowerOffRequest>) {
                if (!m.rightGuard || !d.powerKey) return;
                out.write({EV_KEY, KEY_POWER, 1});
                out.write(kSync);
                out.write({EV_KEY, KEY_POWER, 0});
                out.write(kSync);
            } else if constexpr (std::is_same_v<T, panel::LineDown>) {
                releaseAll(out);
            }
        },
        event.message);
}

void cInputMapper::releaseAll(cInputOutput& out) {
    if (down.none()) return;
    for (int i = 0; i < cPanelDescription::kSwitches; ++i) {
        if (!down[i]) continue;
        out.write({EV_KEY, d.switches[i].code, 0});
    }
    down.reset();
    out.write(kSync);
}

std::vector<InputEvent> cInputMapper::codes(const cPanelDescription& description) {
    std::vector<InputEvent> codes;
    for (const cPanelDescription::Switch& s : description.switches) {
        if (s.input == cPanelDescription::eInput::Key) codes.push_back({EV_KEY, s.code, 0});
        if (s.input == cPanelDescription::eInput::Switch) codes.push_back({EV_SW, s.code, 0});
    }
    for (const cPanelDescription::Encoder& e : description.encoders)
        if (e.axis >= 0) codes.push_back({EV_REL, e.axis, 0});
    if (description.powerKey) codes.push_back({EV_KEY, KEY_POWER, 0});
    return codes;
}
