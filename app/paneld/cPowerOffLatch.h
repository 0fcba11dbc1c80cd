#pragma once

#include <functional>
#include <map>
#include <string>

#include "app/paneld/cPowerOffStore.h"

#include "panel/cPanelEventSink.h"

// The sub-CPU's power-off request (right guard), kept from the moment it comes until it is
// cleared: stored in its file before any waiter hears of it, read back at start, and told to
// every waiter, those that wait now and those that come later. Loop only.
class cPowerOffLatch : public cPanelEventSink {
  public:
    using Answer = std::function<void()>;

    // The file beside the socket (the directory not owned; open while the latch is used).
    // A request stored by an earlier run latches at once. False with the reason in problem
    // when the file could not be read.
    bool attach(int dirFd, const std::string& name, std::string& problem);

    bool latched() const { return isLatched; }
    // Answer runs once the request is here: at once if it is. One waiter per key (a
    // client); false when that key waits already.
    bool wait(int key, Answer answer);
    bool waits(int key) const { return waiters.count(key) != 0; }
    void forget(int key) { waiters.erase(key); }
    // Forgets the request, its file too (for the bench). False with the reason in problem.
    bool clear(std::string& problem);

    void panelEvent(const panel::Event& event) override;

  private:
    void latch();

    cPowerOffStore store;
    bool isLatched = false;
    std::map<int, Answer> waiters;
};
