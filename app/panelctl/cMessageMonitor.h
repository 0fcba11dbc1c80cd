#pragma once

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>

#include "app/panelctl/cLineQueue.h"
#include "app/protocol/EventFilter.h"
#include "app/protocol/EventFormat.h"

#include "panel/PanelEvent.h"
#include "panel/cPanelEventDecoder.h"

namespace panelctl {

// Turns every message from the sub-CPU into one line with a time stamp: readable
// ("12:00:01.250000 encoder encoder=3 delta=-1") or a JSON object. The link's decoder makes
// each packet one event, as it does for the daemon, and the protocol's formatter writes it;
// the daemon's events, read back, are written by the same formatter.
//
// The decoder runs on the receive thread; the lines go to a queue for the main thread.
class cMessageMonitor {
  public:
    enum eFormat { FORMAT_TEXT, FORMAT_JSON };

    // Only the events that pass the filter are shown, as the daemon sends a monitor only those.
    cMessageMonitor(cLineQueue& queue, eFormat format, bool withRaw,
                    protocol::EventFilter wanted = {});

    cMessageMonitor(const cMessageMonitor&) = delete;
    cMessageMonitor& operator=(const cMessageMonitor&) = delete;

    // The line for an event that the daemon pushed ({"class":"event","time":T,"event":...}),
    // in the same form as one of the monitor's own; empty for an object that is no event.
    static std::string eventLine(const nlohmann::ordered_json& event, eFormat format);

    // What the link is given.
    cSubcpuDelegate* delegate() { return &decoder; }
    cSubcpuPacketObserver* observer() { return &decoder; }

    // Messages before this (the link's own start-up) are not shown.
    void startShowing() { showing.store(true); }

  private:
    static protocol::MonitorForm form(eFormat format) {
        return format == FORMAT_JSON ? protocol::MonitorForm::Json : protocol::MonitorForm::Text;
    }
    void show(const panel::Event& event);

    cLineQueue& lines;
    const eFormat lineFormat;
    const bool showRaw;
    const protocol::EventFilter filter;
    std::atomic<bool> showing{false};
    cPanelEventDecoder decoder;
};

}  // namespace panelctl
