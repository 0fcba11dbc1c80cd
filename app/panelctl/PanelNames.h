#pragma once

#include <string>

#include "panel/PanelEvent.h"

namespace panelctl {

// What the panel's description calls the switch, encoder, analog channel or keyboard an event
// comes from, or "". The description is read once, on first use (before any receive thread
// runs), from --config or the default path; a missing default file names nothing, and a file
// that cannot be used is said once and names nothing.
const std::string& panelName(const panel::Message& message);

}  // namespace panelctl
