#pragma once

#include <string>
#include <vector>

#include "app/faces/cPanelDescription.h"

namespace faces {

// What a description makes of the board's devices, as vantorel-paneld --check-config prints
// it: a line for the input device, one for the MIDI port (each with the counts of what is
// mapped there, or why it is not made), and one with the names given per kind.
std::vector<std::string> summary(const cPanelDescription& description);

// The faces this build leaves out, one line each (none in the default build).
std::vector<std::string> leftOut();

}  // namespace faces
