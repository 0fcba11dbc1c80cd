#pragma once

#include <vector>

#include "panel/PanelEvent.h"
#include "panel/cPanelEventSink.h"

#include "subcpu/cSubcpuDriver.h"

// The panel's state as the loop has handed it out: the switches, the GPIO levels and the
// analog values last reported (by an event or a reply), each with the event that said so.
// A watch that starts with the state reads it here, on the loop, between two batches of
// events: what the snapshot holds has gone to no monitor yet as a live event of this watch,
// and every later event comes after it, so the two neither miss nor repeat one. The
// driver's own images run ahead of the loop (they change on the receive thread before the
// event is queued) and would repeat an event still in the queue. Loop only.
class cPanelState : public cPanelEventSink {
  public:
    void panelEvent(const panel::Event& event) override;

    // The switches that are on (ascending), then the GPIO lines and the analog channels
    // that have reported, each as an event marked initial, at the time it was reported.
    std::vector<panel::Event> snapshot() const;

  private:
    static constexpr int kSwitches = cSubcpuDriver::kSwitchRows * cSubcpuDriver::kSwitchColumns;
    struct Known {
        bool known = false;
        panel::Event event;
    };
    Known switches[kSwitches];
    Known gpio[cSubcpuDriver::kGpioLines];
    Known analog[cSubcpuDriver::kAdChannels];
};
