#include "app/paneld/cPacketFeed.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

cPacketFeed::cPacketFeed()
    : eventFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      decoder([this](const panel::Event& event) { push(event); }) {}

cPacketFeed::~cPacketFeed() {
    if (eventFd >= 0) close(eventFd);
}

void cPacketFeed::take(std::vector<panel::Event>& batch) {
    batch.clear();
    uint64_t count = 0;
    // Cleared before the queue is taken: a push after this read wakes the loop again.
    if (read(eventFd, &count, sizeof(count)) < 0) {
        // Nothing signalled (EAGAIN): the queue may still hold what an earlier turn left.
    }
    std::lock_guard<std::mutex> lock(mutex);
    batch.swap(queue);
}

void cPacketFeed::push(const panel::Event& event) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A queue that holds something has woken the loop already, which takes it all.
        wake = queue.empty();
        queue.push_back(event);
    }
    if (!wake) return;
    const uint64_t one = 1;
    if (write(eventFd, &one, sizeof(one)) < 0) {
        // Only a counter at its maximum refuses, and then the loop is woken already.
    }
}
