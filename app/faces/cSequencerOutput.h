#pragma once

#include <string>
#include <vector>

// A MIDI message of the panel as the sequencer face sends it, on the port of one keyboard.
struct SequencerEvent {
    enum class eKind { NoteOn, NoteOff, Controller, ChannelPressure };

    eKind kind = eKind::NoteOn;
    int port = 0;     // the keyboard, 0 or 1
    int channel = 0;  // 0..15
    int param = 0;    // the note or the controller
    int value = 0;    // velocity, controller value or pressure, 0..127

    bool operator==(const SequencerEvent& other) const {
        return kind == other.kind && port == other.port && channel == other.channel &&
               param == other.param && value == other.value;
    }
};

class cSequencerOutput {
  public:
    virtual ~cSequencerOutput() = default;
    // Opens the client with one port per name: 0, or the negative errno (-ENOENT without
    // /dev/snd/seq, -EACCES without the right to it).
    virtual int open(const std::vector<std::string>& portNames) = 0;
    virtual void close() = 0;
    virtual void send(const SequencerEvent& event) = 0;
};
