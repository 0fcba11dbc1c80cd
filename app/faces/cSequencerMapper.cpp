#include "app/faces/cSequencerMapper.h"

#include <algorithm>
#include <type_traits>

#include "subcpu/SubcpuPacket.h"

namespace {

using eKind = SequencerEvent::eKind;

constexpr int kMaxData = 127;
constexpr int kMaxVelocity = (1 << (subcpu::kDataBits + subcpu::kVelocityHighBits)) - 1;
// A relative controller in offset binary: 64 is no change, 65 one step up, 63 one down.
constexpr int kRelativeZero = 64;
// The analog channels are ten bits wide; a controller carries seven.
constexpr int kAnalogShift = 2 * subcpu::kHalfBits - subcpu::kDataBits;

}  // namespace

void cSequencerMapper::map(const panel::Event& event, cSequencerOutput& out) {
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, panel::KeyNote>) {
                const int port = m.keyboard == panel::Keyboard::First ? 0 : 1;
                const int channel = d.keyboards[port].channel;
                const int key = std::clamp(m.key, 0, kMaxData);
                const int velocity = std::clamp(m.velocity, 0, kMaxVelocity);
                // The prefix's value is the low 7 bits of a 14-bit velocity: the 4 low bits
                // of ours go on top of it.
                const int low = (velocity & ((1 << kVelocityLowBits) - 1))
                                << (subcpu::kDataBits - kVelocityLowBits);
                int high = velocity >> kVelocityLowBits;
                // A note-on with velocity 0 is a note-off: the softest press still sounds.
                if (m.on && high == 0) high = 1;
                out.send({eKind::Controller, port, channel,
                          cPanelDescription::kVelocityPrefixController, low});
                out.send({m.on ? eKind::NoteOn : eKind::NoteOff, port, channel, key, high});
                sounding[port][key] = m.on;
            } else if constexpr (std::is_same_v<T, panel::KeyPressure>) {
                const int port = m.keyboard == panel::Keyboard::First ? 0 : 1;
                out.send({eKind::ChannelPressure, port, d.keyboards[port].channel, 0,
                          std::clamp(m.pressure, 0, kMaxData)});
            } else if constexpr (std::is_same_v<T, panel::EncoderStep>) {
                if (m.encoder < 0 || m.encoder >= cPanelDescription::kEncoders) return;
                const cPanelDescription::Encoder& e = d.encoders[m.encoder];
                if (e.controller < 0 || m.delta == 0) return;
                out.send({eKind::Controller, e.keyboard, d.keyboards[e.keyboard].channel,
                          e.controller, std::clamp(kRelativeZero + m.delta, 0, kMaxData)});
            } else if constexpr (std::is_same_v<T, panel::AnalogValue>) {
                // Replies answer one client's question; only the sub-CPU's own events move a
                // controller.
                if (m.source != panel::AnalogSource::Event || m.channel < 0 ||
                    m.channel >= cPanelDescription::kAnalogChannels)
                    return;
                const cPanelDescription::Analog& a = d.analogs[m.channel];
                if (a.controller < 0) return;
                out.send({eKind::Controller, a.keyboard, d.keyboards[a.keyboard].channel,
                          a.controller, std::clamp(m.value >> kAnalogShift, 0, kMaxData)});
            } else if constexpr (std::is_same_v<T, panel::LineDown>) {
                releaseAll(out);
            }
        },
        event.message);
}

void cSequencerMapper::releaseAll(cSequencerOutput& out) {
    for (int port = 0; port < cPanelDescription::kKeyboards; ++port) {
        for (int key = 0; key <= kMaxData; ++key)
            if (sounding[port][key])
                out.send({eKind::NoteOff, port, d.keyboards[port].channel, key, 0});
        sounding[port].reset();
    }
}
