#pragma once

#include <bitset>

#include "app/faces/cPanelDescription.h"
#include "app/faces/cSequencerOutput.h"

#include "panel/PanelEvent.h"

// The panel's events as MIDI messages: each keyboard's keys as notes on its channel, with the
// 11-bit velocity kept (the note's 7 bits from the top, the low 4 in a High Resolution
// Velocity Prefix just before it), key pressure as channel pressure, and the encoders and
// analog channels that the description gives a controller. Keeps which notes sound, so that
// a line that goes down leaves none hanging.
class cSequencerMapper {
  public:
    static constexpr int kVelocityLowBits = 4;

    explicit cSequencerMapper(const cPanelDescription& description) : d(description) {}

    void map(const panel::Event& event, cSequencerOutput& out);

  private:
    void releaseAll(cSequencerOutput& out);

    const cPanelDescription& d;
    std::bitset<128> sounding[cPanelDescription::kKeyboards];
};
