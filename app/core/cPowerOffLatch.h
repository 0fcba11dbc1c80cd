#pragma once

#include <functional>
#include <map>
#include <string>

#include "app/core/Log.h"
#include "app/core/cPowerOffStore.h"

#include "panel/cPanelEventSink.h"

// The sub-CPU's power-off request (right guard), kept from the moment it comes until it is
// cleared: stored in its file (when there is one) before any waiter hears of it, read back at
// start, and told to every waiter, those that wait now and those that come later. Loop only.
class cPowerOffLatch : public cPanelEventSink {
  public:
    using Answer = std::function<void()>;

    // What it does, said here; nothing until set.
    void setLog(core::Log log) { say = std::move(log); }
    // The file beside the socket (the directory not owned; open while the latch is used).
    // A request stored by an earlier run latches at once. False with the reason in problem
    // when the file could not be read. Without a file the request is kept in memory only.
    bool attach(int dirFd, const std::string& name, std::string& problem);

    bool latched() const { return isLatched; }
    // Answer runs once the request is here: at once if it is. One waiter per key (a
    // client); false when that key waits already.
    bool wait(int key, Answer answer);
    bool waits(int key) const { return waiters.count(key) != 0; }
    size_t waiting() const { return waiters.size(); }
    void forget(int key) { waiters.erase(key); }
    // Forgets the request, its file too (for the bench). False with the reason in problem.
    bool clear(std::string& problem);

    void panelEvent(const panel::Event& event) override;

  private:
    void latch();
    void note(cLog::eLogLevel level, const std::string& text) const;

    core::Log say;
    cPowerOffStore store;
    bool stored = false;
    bool isLatched = false;
    std::map<int, Answer> waiters;
};
