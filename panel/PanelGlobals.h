#pragma once

#include <atomic>
#include <string>

// Settings that the front end gives the panel before the service starts, and the state the
// panel keeps for it to read.

// The sub-CPU's serial device; empty: the port's own default.
extern std::string StpDevicePath;

// Switch scan lines (rows of eight switches) in use; set before the service starts.
extern int StpSwScanLines;
// How long the service's start waits for a serial line that another program holds, in
// milliseconds: a switch query gives up after a bound, the power-off wait (-1) waits until the
// line is free. Set before the service starts.
extern int StpLineWaitMs;
// Set once the sub-CPU has asked for power-off; written on the receive thread, polled on the
// main thread, never reset.
extern std::atomic<bool> powerOff;
