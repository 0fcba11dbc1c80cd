#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "sim/SimProtocol.h"

namespace sim {

// What the host has set the sub-CPU up to do: the serial transmission and the scans it
// started, the switch scan lines, the outputs that are states (LEDs, GPIO outputs, mute).
// The firmware keeps it in RAM, so a reset (a watchdog, a brown-out) forgets it; the
// switches' positions are physical and stay.
//
// The simulator starts as a sub-CPU that a host has brought up already, transmitting with
// every scan running, so that a host may talk to it at once; after a reset it is at its
// power-on state: silent until the host's transmission start (A0 20 00 01), every scan
// stopped, no output set. A stop of the transmission (A0 20 00 00) is not taken: only a reset
// silences it.
class FirmwareState {
  public:
    static constexpr int kPowerOnScanLines = 8;

    static FirmwareState broughtUp();
    static FirmwareState powerOn();

    // Takes what a packet from the host sets.
    void apply(const Packet& packet);

    bool transmitting() const { return (scansD1 & subcpu::scan::D1_SERIAL_TX) != 0; }
    // Whether a packet the sub-CPU would send goes out: only while it transmits, and an event
    // of a scan only while that scan runs.
    bool sends(const Packet& packet) const;
    bool scanning(uint8_t d1Source) const { return (scansD1 & d1Source) != 0; }

    // "transmitting=yes scans=switch,encoder scan-lines=8 leds=5:2:1 gpio-out=3:1 mute=off",
    // the LEDs (led:color:mode) and GPIO outputs (line:level) that the host set.
    std::string describe() const;

  private:
    uint8_t scansD1 = 0;
    uint8_t scansD2 = 0;
    int scanLines = kPowerOnScanLines;
    std::map<int, std::pair<int, int>> leds;  // color and mode, of those not at 0 and 0
    std::map<int, int> gpioOutputs;
    bool mute = false;
};

}  // namespace sim
