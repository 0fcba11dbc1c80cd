#pragma once

#include <atomic>

// Settings and state that the front end owns and the panel reads or writes; defined in
// app/PanelGlobals.cpp.

// Switch scan lines (rows of eight switches) in use; set before the service starts.
extern int StpSwScanLines;
// How long the service's start waits for a serial line that another program holds, in
// milliseconds: a switch query gives up after a bound, the power-off wait (-1) waits until the
// line is free. Set before the service starts.
extern int StpLineWaitMs;
// Set once the sub-CPU has asked for power-off; written on the receive thread, polled on the
// main thread, never reset.
extern std::atomic<bool> powerOff;
