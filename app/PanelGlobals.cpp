// The settings and state that the front end owns and the panel reads or writes, declared in
// panel/PanelGlobals.h.

#include "panel/PanelGlobals.h"

int StpSwScanLines = 8;
// Longer than any query holds the line: about 1.15 s with a silent sub-CPU, and room for a
// loaded board.
int StpLineWaitMs = 3000;
std::atomic<bool> powerOff{false};
