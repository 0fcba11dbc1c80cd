#pragma once

#include <array>
#include <string>

#include "panel/PanelEvent.h"

#include "subcpu/SubcpuPacket.h"

// What the panel is to the board: the names of its switches, encoders, LEDs, analog channels
// and keyboards, and what each is on the board's own devices (an input event, a MIDI
// message). Read from /etc/vantorel-panel/panel.toml (vantorel-panel.toml(5)); a plain value,
// copied whole on a reload so that a bad file never leaves half a description behind.
class cPanelDescription {
  public:
    static constexpr int kSwitches = subcpu::kSwitchCount;
    static constexpr int kEncoders = 1 << subcpu::kEncoderBits;
    static constexpr int kLeds = 1 << subcpu::kLedBits;
    static constexpr int kAnalogChannels = 1 << subcpu::kChannelBits;
    static constexpr int kKeyboards = 2;
    // Controllers 120..127 are channel mode messages, and 88 carries the low bits of a note's
    // velocity: neither may be a control's.
    static constexpr int kLastController = 119;
    static constexpr int kVelocityPrefixController = 88;
    // Every control described, with the longest names and a comment line each, is 36 KiB.
    // The daemon parses on its loop: the bound costs it about 2 ms on a desktop core, where a
    // megabyte would cost 32.
    static constexpr long kMaxFileBytes = 64 * 1024;

    // A switch's input event: none, a key (EV_KEY) or a switch (EV_SW) code.
    enum class eInput { None, Key, Switch };

    struct Switch {
        std::string name;
        eInput input = eInput::None;
        int code = 0;
    };
    struct Encoder {
        std::string name;
        int axis = -1;        // a relative axis (EV_REL), or -1
        int controller = -1;  // a MIDI controller, or -1
        int keyboard = 0;     // whose port and channel the controller goes out on
    };
    struct Analog {
        std::string name;
        int controller = -1;
        int keyboard = 0;
    };
    struct Keyboard {
        std::string name;
        int channel = 0;  // 0..15 (the file says 1..16, as MIDI's users count)
    };

    cPanelDescription();

    // The text of a description file; FILE names it in the errors. False with
    // "FILE:LINE: reason" in error for the first mistake found.
    bool parse(const std::string& text, const std::string& file, std::string& error);
    // Reads and parses PATH, a regular file of at most kMaxFileBytes; anything else at the
    // path is refused by its kind ("PATH: is a directory, not a regular file"). Never waits
    // on a reader, a writer or a device.
    bool load(const std::string& path, std::string& error);

    // The name of a switch, encoder, LED, analog channel, or "" when it has none.
    const std::string& switchName(int index) const;
    // The name of what an event comes from (a switch, an encoder, an analog channel, a
    // keyboard), or "" when it has none or the event names nothing of the panel's.
    const std::string& nameOf(const panel::Message& message) const;

    bool inputFace = true;
    bool midiFace = true;
    // The sub-CPU's power-off request as KEY_POWER, for logind to decide on; the line that
    // says so, for a build that cannot.
    bool powerKey = false;
    int powerKeyLine = 0;
    std::array<Switch, kSwitches> switches;
    std::array<Encoder, kEncoders> encoders;
    std::array<std::string, kLeds> leds;
    std::array<Analog, kAnalogChannels> analogs;
    std::array<Keyboard, kKeyboards> keyboards;
};
