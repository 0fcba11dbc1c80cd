#pragma once

#include <mutex>
#include <vector>

#include "panel/PanelEvent.h"
#include "panel/cPanelEventDecoder.h"

// The receive thread's only way into the daemon: the decoder (the driver's delegate and
// packet observer) makes each packet one event, which goes into a locked queue, and an
// eventfd tells the event loop that there is something to take. The loop takes the whole
// queue at once, so a burst of packets costs it one wake-up. The receive thread never
// touches a client; it never waits for the loop either, beyond the queue's lock.
class cPacketFeed {
  public:
    cPacketFeed();
    ~cPacketFeed();

    cPacketFeed(const cPacketFeed&) = delete;
    cPacketFeed& operator=(const cPacketFeed&) = delete;

    // The descriptor the loop watches; -1 if the eventfd could not be made.
    int fd() const { return eventFd; }
    // What the driver is given.
    cSubcpuDelegate* delegate() { return &decoder; }
    cSubcpuPacketObserver* observer() { return &decoder; }
    // Everything queued so far, oldest first, in place of what batch held; clears the
    // eventfd. Loop only.
    void take(std::vector<panel::Event>& batch);

  private:
    void push(const panel::Event& event);

    int eventFd = -1;
    std::mutex mutex;
    std::vector<panel::Event> queue;  // under mutex
    cPanelEventDecoder decoder;
};
