#pragma once

#include "panel/PanelEvent.h"

// A reader of the link's decoded events. The daemon hands each event to every sink registered
// on it, in the order they came, on its event loop's thread: a sink never runs on the receive
// thread and must not block.
class cPanelEventSink {
  public:
    virtual ~cPanelEventSink() = default;

    virtual void panelEvent(const panel::Event& event) = 0;
};
