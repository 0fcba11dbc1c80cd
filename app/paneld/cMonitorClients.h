#pragma once

#include <map>
#include <memory>

#include "app/paneld/cClient.h"

#include "panel/cPanelEventSink.h"

// The clients that asked to monitor, as one sink: each event that passes a client's filter
// is written once per form (with and without the packet's bytes) for all the monitors that
// want that form, however many there are. Loop only.
class cMonitorClients : public cPanelEventSink {
  public:
    explicit cMonitorClients(const std::map<int, std::unique_ptr<cClient>>& all) : clients(all) {}

    void panelEvent(const panel::Event& event) override;

  private:
    const std::map<int, std::unique_ptr<cClient>>& clients;
};
