#include "app/core/cPacketFeed.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

struct WaitedFor {
    bool operator()(const panel::SwitchState& s) const { return s.reply; }
    bool operator()(const panel::AnalogValue& a) const {
        return a.source != panel::AnalogSource::Event;
    }
    bool operator()(const panel::GpioLevel& g) const { return g.reply; }
    bool operator()(const panel::KeyNote&) const { return true; }
    bool operator()(const panel::PowerOffRequest&) const { return true; }
    bool operator()(const panel::VersionReply&) const { return true; }
    bool operator()(const panel::LineUp&) const { return true; }
    bool operator()(const panel::LineDown&) const { return true; }
    // Encoder steps, pressure, wide values and ignored packets stream.
    bool operator()(const panel::EncoderStep&) const { return false; }
    bool operator()(const panel::KeyPressure&) const { return false; }
    bool operator()(const panel::WideValue&) const { return false; }
    bool operator()(const panel::IgnoredPacket&) const { return false; }
};

}  // namespace

cPacketFeed::cPacketFeed(Clock clock)
    : now(std::move(clock)),
      eventFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      decoder([this](const panel::Event& event) { push(event); }) {}

cPacketFeed::~cPacketFeed() {
    if (eventFd >= 0) close(eventFd);
}

bool cPacketFeed::waitedFor(const panel::Message& message) {
    return std::visit(WaitedFor{}, message);
}

void cPacketFeed::take(std::vector<panel::Event>& batch) {
    batch.clear();
    uint64_t count = 0;
    // Cleared before the queue is taken: a wake-up after this read wakes the loop again.
    if (read(eventFd, &count, sizeof(count)) < 0) {
        // Nothing signalled (EAGAIN): the queue may still hold what an earlier turn left.
    }
    std::lock_guard<std::mutex> lock(mutex);
    batch.swap(queue);
    signalled = false;
    dueMs = -1;
}

void cPacketFeed::ReceivedPacket(const unsigned char (&packet)[subcpu::kPacketSize]) {
    decoder.ReceivedPacket(packet);
}

int cPacketFeed::BeforeWait() {
    std::lock_guard<std::mutex> lock(mutex);
    if (dueMs < 0) return -1;
    const long long nowMs = now();
    if (nowMs >= dueMs) {
        wake(nowMs);
        return -1;
    }
    return static_cast<int>(dueMs - nowMs);
}

void cPacketFeed::push(const panel::Event& event) {
    std::lock_guard<std::mutex> lock(mutex);
    queue.push_back(event);
    // The loop takes the whole queue once it has been woken.
    if (signalled) return;
    const long long nowMs = now();
    if (waitedFor(event.message) || nowMs - lastWakeMs >= kBatchMs) {
        wake(nowMs);
    } else if (dueMs < 0) {
        dueMs = lastWakeMs + kBatchMs;
    }
}

void cPacketFeed::wake(long long nowMs) {
    signalled = true;
    lastWakeMs = nowMs;
    dueMs = -1;
    const uint64_t one = 1;
    if (write(eventFd, &one, sizeof(one)) < 0) {
        // Only a counter at its maximum refuses, and then the loop is woken already.
    }
}
