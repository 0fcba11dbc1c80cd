#include "app/faces/FacesSummary.h"

#include "app/faces/BuiltFaces.h"

namespace faces {

namespace {

std::string counted(size_t n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

template <typename Array, typename Taken>
size_t countOf(const Array& entries, Taken taken) {
    size_t n = 0;
    for (const auto& entry : entries) n += taken(entry) ? 1 : 0;
    return n;
}

std::string inputLine(const cPanelDescription& d) {
    using eInput = cPanelDescription::eInput;
    const size_t keys = countOf(d.switches, [](const auto& s) { return s.input == eInput::Key; });
    const size_t codes =
        countOf(d.switches, [](const auto& s) { return s.input == eInput::Switch; });
    const size_t axes = countOf(d.encoders, [](const auto& e) { return e.axis >= 0; });
    const std::string mapped = counted(keys, "key", "keys") + ", " +
                               counted(codes, "switch code", "switch codes") + ", " +
                               counted(axes, "axis", "axes");
    if (!kInputDeviceBuilt) {
        if (keys + codes + axes == 0) return kInputDeviceLeftOut;
        return std::string(kInputDeviceLeftOut) + "; " + mapped + " not made";
    }
    if (!d.inputFace) return "input device: off ([faces] input = false)";
    if (keys + codes + axes == 0 && !d.powerKey)
        return "input device: none made (the description maps nothing to it)";
    return "input device: " + mapped + ", power key " + (d.powerKey ? "on" : "off");
}

std::string midiLine(const cPanelDescription& d) {
    if (!kMidiPortBuilt) return kMidiPortLeftOut;
    if (!d.midiFace) return "MIDI port: off ([faces] midi = false)";
    std::string keyboards;
    for (int k = 0; k < cPanelDescription::kKeyboards; ++k) {
        const std::string& name = d.keyboards[k].name;
        keyboards += (k == 0 ? "" : ", ") +
                     (name.empty() ? "Keyboard " + std::to_string(k + 1) : name) + " on channel " +
                     std::to_string(d.keyboards[k].channel + 1);
    }
    const size_t encoders = countOf(d.encoders, [](const auto& e) { return e.controller >= 0; });
    const size_t analogs = countOf(d.analogs, [](const auto& a) { return a.controller >= 0; });
    return "MIDI port: " + std::to_string(cPanelDescription::kKeyboards) + " keyboards (" +
           keyboards + "); controllers for " + counted(encoders, "encoder", "encoders") + " and " +
           counted(analogs, "analog channel", "analog channels");
}

std::string namesLine(const cPanelDescription& d) {
    const auto named = [](const auto& entry) { return !entry.name.empty(); };
    const size_t leds = countOf(d.leds, [](const std::string& name) { return !name.empty(); });
    return "names: " + counted(countOf(d.switches, named), "switch", "switches") + ", " +
           counted(countOf(d.encoders, named), "encoder", "encoders") + ", " +
           counted(leds, "LED", "LEDs") + ", " +
           counted(countOf(d.analogs, named), "analog channel", "analog channels") + ", " +
           counted(countOf(d.keyboards, named), "keyboard", "keyboards");
}

}  // namespace

std::vector<std::string> summary(const cPanelDescription& description) {
    return {inputLine(description), midiLine(description), namesLine(description)};
}

std::vector<std::string> leftOut() {
    std::vector<std::string> lines;
    if (!kInputDeviceBuilt) lines.push_back(kInputDeviceLeftOut);
    if (!kMidiPortBuilt) lines.push_back(kMidiPortLeftOut);
    return lines;
}

}  // namespace faces
