// Fuzzes the panel description's parser: the bytes are a panel.toml. A file it takes must
// hold only what the devices can carry (indexes in range, real event codes, each key, switch
// code and axis once, MIDI channels and controllers in range, never controller 88); a file it
// refuses must say "FILE:LINE: reason" and leave the last description untouched. Every taken
// description then maps a round of events, whose input and MIDI values must stay in range.
// A breach prints one line on stderr and traps.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <set>
#include <string>
#include <utility>

#include "app/faces/cInputMapper.h"
#include "app/faces/cPanelDescription.h"
#include "app/faces/cSequencerMapper.h"

namespace {

void breach(const char* what) {
    std::fprintf(stderr, "description_fuzz: %s\n", what);
    __builtin_trap();
}

void check(bool good, const char* what) {
    if (!good) breach(what);
}

class cCheckInput : public cInputOutput {
  public:
    int open(const std::vector<InputEvent>&) override { return 0; }
    void close() override {}
    void write(const InputEvent& e) override {
        check(e.type == EV_SYN || codes.count({e.type, e.code}) != 0, "an undeclared code sent");
    }
    std::set<std::pair<int, int>> codes;
};

class cCheckSequencer : public cSequencerOutput {
  public:
    int open(const std::vector<std::string>&) override { return 0; }
    void close() override {}
    void send(const SequencerEvent& e) override {
        check(e.port >= 0 && e.port < cPanelDescription::kKeyboards, "port out of range");
        check(e.channel >= 0 && e.channel <= 15, "channel out of range");
        check(e.param >= 0 && e.param <= 127 && e.value >= 0 && e.value <= 127,
              "MIDI data out of range");
        check(e.kind != SequencerEvent::eKind::NoteOn || e.value > 0, "a note-on of velocity 0");
    }
};

void checkTaken(const cPanelDescription& d) {
    std::set<std::pair<int, int>> codes;
    for (const InputEvent& c : cInputMapper::codes(d)) {
        check(libevdev_event_code_get_name(static_cast<unsigned>(c.type),
                                           static_cast<unsigned>(c.code)) != nullptr,
              "a code Linux does not know");
        check(codes.insert({c.type, c.code}).second, "a code declared twice");
    }
    std::set<std::pair<int, int>> controllers;
    auto controller = [&](int number, int keyboard) {
        if (number < 0) return;
        check(number <= cPanelDescription::kLastController &&
                  number != cPanelDescription::kVelocityPrefixController,
              "a controller that is no control's");
        check(keyboard >= 0 && keyboard < cPanelDescription::kKeyboards, "no such keyboard");
        check(controllers.insert({keyboard, number}).second, "a controller taken twice");
    };
    for (const cPanelDescription::Encoder& e : d.encoders) controller(e.controller, e.keyboard);
    for (const cPanelDescription::Analog& a : d.analogs) controller(a.controller, a.keyboard);
    for (const cPanelDescription::Keyboard& k : d.keyboards)
        check(k.channel >= 0 && k.channel <= 15, "a channel out of range");

    cCheckInput input;
    input.codes = codes;
    cCheckSequencer sequencer;
    cInputMapper inputMapper(d);
    cSequencerMapper sequencerMapper(d);
    auto both = [&](panel::Message m) {
        panel::Event e;
        e.message = std::move(m);
        inputMapper.map(e, input);
        sequencerMapper.map(e, sequencer);
    };
    for (int i = 0; i < cPanelDescription::kSwitches; ++i)
        both(panel::SwitchState{i, i >> 3, i & 7, true, false});
    for (int i = 0; i < cPanelDescription::kEncoders; ++i) {
        both(panel::EncoderStep{i, -128});
        both(panel::EncoderStep{i, 127});
    }
    for (int i = 0; i < cPanelDescription::kAnalogChannels; ++i)
        both(panel::AnalogValue{panel::AnalogSource::Event, i, 1023});
    both(panel::KeyNote{panel::Keyboard::Second, true, 127, 2047});
    both(panel::KeyNote{panel::Keyboard::First, true, 0, 0});
    both(panel::KeyPressure{panel::Keyboard::First, 127});
    both(panel::PowerOffRequest{true});
    both(panel::LineDown{"end"});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    cPanelDescription d;
    d.leds[0] = "kept";
    std::string error;
    if (!d.parse(text, "fuzz.toml", error)) {
        size_t at = std::string("fuzz.toml:").size();
        check(error.compare(0, at, "fuzz.toml:") == 0, "an error without the file");
        size_t digits = 0;
        while (at + digits < error.size() && error[at + digits] >= '0' && error[at + digits] <= '9')
            ++digits;
        check(digits > 0 && error.compare(at + digits, 2, ": ") == 0 &&
                  error.size() > at + digits + 2,
              "an error without line and reason");
        check(d.leds[0] == "kept", "a refused file changed the description");
        return 0;
    }
    checkTaken(d);
    return 0;
}
