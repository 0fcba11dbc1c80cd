// The settings and state that the front end owns and the panel reads or writes, declared in
// panel/PanelGlobals.h.

#include "panel/PanelGlobals.h"

int StpSwScanLines = 8;
std::atomic<bool> powerOff{false};
