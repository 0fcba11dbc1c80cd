#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "panel/PanelEvent.h"
#include "panel/cPanelEventDecoder.h"

#include "subcpu/cSubcpuPacketObserver.h"

#include "base/cCurTime.h"

// The receive thread's only way to the loop: the decoder (the driver's delegate and, behind
// this feed, its packet observer) makes each packet one event, which goes into a locked queue,
// and an eventfd tells the event loop that there is something to take. The loop takes the
// whole queue at once.
//
// A stream of panel events (a switch matrix scanned at the line's rate) would wake the loop
// for every packet; so the loop is woken at most once per kBatchMs for them: an event that
// comes sooner after the last wake-up waits in the queue until then, handed on by the receive
// thread's next turn (BeforeWait bounds its read). An event alone is handed on at once, and so
// is anything that somebody waits for (a reply, the version, the power-off request, the line's
// state) or that is played (a note).
//
// The receive thread never touches a client; it never waits for the loop either, beyond the
// queue's lock.
class cPacketFeed : public cSubcpuPacketObserver {
  public:
    static constexpr long long kBatchMs = 2;
    // Monotonic milliseconds; tests set the time themselves.
    using Clock = std::function<long long()>;

    explicit cPacketFeed(Clock clock = cCurTime::getMonotonicMs);
    ~cPacketFeed() override;

    cPacketFeed(const cPacketFeed&) = delete;
    cPacketFeed& operator=(const cPacketFeed&) = delete;

    // The descriptor the loop watches; -1 if the eventfd could not be made.
    int fd() const { return eventFd; }
    // What the driver is given.
    cSubcpuDelegate* delegate() { return &decoder; }
    cSubcpuPacketObserver* observer() { return this; }
    // Everything queued so far, oldest first, in place of what batch held; clears the
    // eventfd. Loop only.
    void take(std::vector<panel::Event>& batch);

    // Whether an event is handed on at once, whenever the loop was last woken.
    static bool waitedFor(const panel::Message& message);

    // Receive thread.
    void ReceivedPacket(const unsigned char (&packet)[subcpu::kPacketSize]) override;
    int BeforeWait() override;

  private:
    void push(const panel::Event& event);
    // Under mutex.
    void wake(long long nowMs);

    const Clock now;
    int eventFd = -1;
    std::mutex mutex;
    std::vector<panel::Event> queue;  // under mutex
    // Under mutex: the loop has been woken for what the queue holds and has not taken it yet;
    // when it was last woken; when what waits in the queue is due (-1: nothing waits).
    bool signalled = false;
    long long lastWakeMs = -kBatchMs;
    long long dueMs = -1;
    cPanelEventDecoder decoder;
};
