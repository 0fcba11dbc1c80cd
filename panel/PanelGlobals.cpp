// The settings that the front end gives the panel and the state the panel keeps for it,
// declared in panel/PanelGlobals.h.

#include "panel/PanelGlobals.h"

#include "panel/SubcpuLink.h"

std::string StpDevicePath;
int StpSwScanLines = 8;
int StpLineWaitMs = panel::kBoundedLineWaitMs;
std::atomic<bool> powerOff{false};
