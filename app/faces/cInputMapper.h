#pragma once

#include <bitset>
#include <vector>

#include "app/faces/cInputOutput.h"
#include "app/faces/cPanelDescription.h"

#include "panel/PanelEvent.h"

// The panel's events as the input device's: a mapped switch's change as its key or switch
// code, an encoder's step as its relative axis, the power-off request as a press and release
// of KEY_POWER when the description says so; each with its SYN_REPORT. Keeps which keys are
// down, so that a line that goes down leaves none held.
class cInputMapper {
  public:
    explicit cInputMapper(const cPanelDescription& description) : d(description) {}

    void map(const panel::Event& event, cInputOutput& out);

    // The codes the device must declare for this description: (type, code) pairs.
    static std::vector<InputEvent> codes(const cPanelDescription& description);

  private:
    void releaseAll(cInputOutput& out);

    const cPanelDescription& d;
    std::bitset<cPanelDescription::kSwitches> down;
};
