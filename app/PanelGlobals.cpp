// The settings and state that the front end owns and the panel reads or writes, declared in
// panel/PanelGlobals.h.

#include "panel/PanelGlobals.h"

#include "panel/SubcpuLink.h"

int StpSwScanLines = 8;
int StpLineWaitMs = panel::kBoundedLineWaitMs;
std::atomic<bool> powerOff{false};
