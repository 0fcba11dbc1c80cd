#pragma once

#include <cstddef>
#include <vector>

#include "app/protocol/Request.h"

#include "panel/PanelEvent.h"

// A front end of the core: a way clients reach it (the daemon's socket, a toolbox that has the
// line itself, a bus). A watch is the front end's: the core tells it when one of its owners'
// begins (with the state it asked for) and ends; the front end hands the events on to it.
class cFrontEnd {
  public:
    virtual ~cFrontEnd() = default;

    // After the monitor request's answer: the watch begins with initial (the state the core
    // holds, when the request asked for it), then every live event.
    virtual void watchStarted(int owner, const protocol::MonitorRequest& request,
                              const std::vector<panel::Event>& initial) = 0;
    // After the unmonitor request's answer.
    virtual void watchEnded(int owner) = 0;

    // Its clients and the watches among them, for status.
    virtual size_t clients() const = 0;
    virtual size_t watches() const = 0;
};
