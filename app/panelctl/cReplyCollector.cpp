/*
 * Keeps the latest reply for each kind and key in a map guarded by one mutex, so that a thread can
 * sleep until a whole set of keys has been answered. The Received callbacks hand their values to
 * record(), which stores them and wakes the waiters. clear() belongs before the requests are sent:
 * an entry left from an earlier round would satisfy waitForAll() at once.
 */
#include "app/panelctl/cReplyCollector.h"

#include "subcpu/SubcpuPacket.h"

namespace panelctl {

void cReplyCollector::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    replies.clear();
}

bool cReplyCollector::waitForAll(eReply kind, const std::vector<int>& keys,
                                 std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is tested before the first sleep too, so replies that came earlier count, and
    // an empty key list returns true at once.
    return arrived.wait_for(lock, bound, [&] { return hasAll(kind, keys); });
}

// Takes no lock itself: the caller must hold the mutex, as the wait does whenever it tests its
// condition.
bool cReplyCollector::hasAll(eReply kind, const std::vector<int>& keys) const {
    for (int key : keys) {
        if (replies.count({kind, key}) == 0) return false;
    }
    return true;
}

bool cReplyCollector::reply(eReply kind, int key, Reply& result) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = replies.find({kind, key});
    if (found == replies.end()) return false;
    result = found->second;
    return true;
}

void cReplyCollector::record(eReply kind, int key, Reply reply) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        replies[{kind, key}] = reply;
    }
    // Notified after the lock is released, so that a woken waiter does not run straight into it.
    arrived.notify_all();
}

void cReplyCollector::ReceivedReplySwitchOn(short row, short column) {
    record(REPLY_SWITCH, subcpu::switchIndex(row, column), {1, 0});
}

void cReplyCollector::ReceivedReplySwitchOff(short row, short column) {
    record(REPLY_SWITCH, subcpu::switchIndex(row, column), {0, 0});
}

void cReplyCollector::ReceivedReplyAdValue(int channel, int value) {
    record(REPLY_AD, channel, {value, 0});
}

void cReplyCollector::ReceivedReplyAdRawValue(int channel, int value) {
    record(REPLY_AD_RAW, channel, {value, 0});
}

void cReplyCollector::ReceivedReplyGpioStatus(int line, int level, int hold) {
    record(REPLY_GPIO, line, {level, hold});
}

}  // namespace panelctl
