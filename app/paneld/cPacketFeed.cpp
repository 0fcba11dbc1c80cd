/*
 * Turns the driver's callbacks into timestamped events and hands them from the receive thread to
 * the event loop. A delegate call may first fill pending with a name and fields; ReceivedPacket
 * then adds the raw bytes and the time and queues the result. That order matters, since
 * ReceivedPacket also empties pending for the next packet. A hangup has no packet and goes
 * straight to the queue. The mutex guards the queue alone, and the eventfd wakes the loop, which
 * collects the events through take().
 */
#include "app/paneld/cPacketFeed.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

#include "subcpu/SubcpuPacket.h"

cPacketFeed::cPacketFeed() : eventFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

cPacketFeed::~cPacketFeed() {
    if (eventFd >= 0) close(eventFd);
}

std::deque<PanelEvent> cPacketFeed::take() {
    // The read returns the counter and sets it to zero, so one read covers several pushes: after
    // two pushes it gives 2, and the queue holds both events. If a push lands between the read and
    // the lock, its event is taken now and the next turn may find the queue empty.
    uint64_t count = 0;
    // Cleared before the queue is taken: a push after this read wakes the loop again.
    if (read(eventFd, &count, sizeof(count)) < 0) {
        // Nothing signalled (EAGAIN): the queue may still hold what an earlier turn left.
    }
    std::lock_guard<std::mutex> lock(mutex);
    // The swap holds the lock for a moment, however long the queue is, so the receive thread does
    // not wait while the loop works through the events.
    std::deque<PanelEvent> taken;
    taken.swap(queue);
    return taken;
}

void cPacketFeed::push(const PanelEvent& event) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(event);
    }
    // The event is in the queue and the lock released before the counter goes up, so a loop woken
    // by this write finds the event there.
    const uint64_t one = 1;
    if (write(eventFd, &one, sizeof(one)) < 0) {
        // Only a counter at its maximum refuses, and then the loop is woken already.
    }
}

// Replaces whatever pending held and queues nothing; that is left to ReceivedPacket. Fields beyond
// kMaxFields are dropped, which keeps the write inside the fixed array.
void cPacketFeed::decoded(const char* event, std::initializer_list<PanelEvent::Field> fields) {
    pending.event = event;
    pending.count = 0;
    for (const PanelEvent::Field& field : fields) {
        if (pending.count < PanelEvent::kMaxFields) pending.fields[pending.count++] = field;
    }
}

// The index is worked out from row and column because status queries name a switch by its index.
// The state goes in as a number, which passOn reads, and as a word.
void cPacketFeed::decodedSwitch(const char* event, short row, short column, bool on) {
    decoded(event, {{"index", subcpu::switchIndex(row, column), nullptr},
                    {"row", row, nullptr},
                    {"column", column, nullptr},
                    {"state", on ? 1 : 0, on ? "on" : "off"}});
}

void cPacketFeed::ReceivedSwitchOn(short row, short column) {
    decodedSwitch("switch", row, column, true);
}
void cPacketFeed::ReceivedSwitchOff(short row, short column) {
    decodedSwitch("switch", row, column, false);
}
void cPacketFeed::ReceivedEncoder(int encoder, int delta) {
    decoded("encoder", {{"encoder", encoder, nullptr}, {"delta", delta, nullptr}});
}
void cPacketFeed::ReceivedAdValue(int channel, int value) {
    decoded("analog", {{"channel", channel, nullptr}, {"value", value, nullptr}});
}
void cPacketFeed::ReceivedGpioStatus(int line, int level) {
    decoded("gpio", {{"line", line, nullptr}, {"level", level, nullptr}});
}
void cPacketFeed::ReceivedKeyOn(int key, int velocity) {
    decoded("key-on", {{"key", key, nullptr}, {"velocity", velocity, nullptr}});
}
void cPacketFeed::ReceivedKeyOff(int key, int velocity) {
    decoded("key-off", {{"key", key, nullptr}, {"velocity", velocity, nullptr}});
}
void cPacketFeed::ReceivedKeyPressure(int pressure) {
    decoded("key-pressure", {{"pressure", pressure, nullptr}});
}
void cPacketFeed::ReceivedKey2On(int key, int velocity) {
    decoded("key2-on", {{"key", key, nullptr}, {"velocity", velocity, nullptr}});
}
void cPacketFeed::ReceivedKey2Off(int key, int velocity) {
    decoded("key2-off", {{"key", key, nullptr}, {"velocity", velocity, nullptr}});
}
void cPacketFeed::ReceivedKey2Pressure(int pressure) {
    decoded("key2-pressure", {{"pressure", pressure, nullptr}});
}
void cPacketFeed::ReceivedWideValue(int index, int value) {
    decoded("wide", {{"index", index, nullptr}, {"value", value, nullptr}});
}
void cPacketFeed::ReceivedRequestPowerOff() { decoded("poweroff", {{"guard", 0, "right"}}); }
// Replies have event names of their own, so that passOn can credit them to a query and tell them
// from changes the panel reports unasked.
void cPacketFeed::ReceivedReplySwitchOn(short row, short column) {
    decodedSwitch("switch-reply", row, column, true);
}
void cPacketFeed::ReceivedReplySwitchOff(short row, short column) {
    decodedSwitch("switch-reply", row, column, false);
}
void cPacketFeed::ReceivedReplyAdValue(int channel, int value) {
    decoded("analog-reply", {{"channel", channel, nullptr}, {"value", value, nullptr}});
}
void cPacketFeed::ReceivedReplyAdRawValue(int channel, int value) {
    decoded("analog-raw-reply", {{"channel", channel, nullptr}, {"value", value, nullptr}});
}
void cPacketFeed::ReceivedReplyGpioStatus(int line, int level, int hold) {
    decoded("gpio-reply",
            {{"line", line, nullptr}, {"level", level, nullptr}, {"hold", hold, nullptr}});
}

// Stamped and queued here because no packet goes with it. It lines up behind the packets already
// queued, so the loop handles those before it takes the line down.
void cPacketFeed::ReceivedLineHangup() {
    PanelEvent hangup;
    hangup.hangup = true;
    clock_gettime(CLOCK_REALTIME, &hangup.at);
    push(hangup);
}

// Works on the copy that ReceivedPacket is about to queue and goes by the packet's first byte.
// Each branch sets a name, so no packet is queued without one.
void cPacketFeed::nameUndelegated(PanelEvent& event) {
    const unsigned char* packet = event.packet;
    switch (packet[0]) {
        case subcpu::IN_REPLY_VERSION:
            // The driver stores the three data bytes as they are, and calls no delegate.
            event.event = "version-reply";
            event.fields[0] = {"major", packet[1], nullptr};
            event.fields[1] = {"minor", packet[2], nullptr};
            event.fields[2] = {"build", packet[3], nullptr};
            event.count = 3;
            break;
        case subcpu::IN_REQUEST_POWER_OFF:
            // With the right guard the driver would have called ReceivedRequestPowerOff.
            event.event = "poweroff";
            event.fields[0] = {"guard", 0, "wrong"};
            event.count = 1;
            break;
        default:
            // A code that is no message from the sub-CPU, or a key kind without an operation.
            event.event = "ignored";
            event.fields[0] = {"code", packet[0], nullptr};
            event.count = 1;
            break;
    }
}

void cPacketFeed::ReceivedPacket(const unsigned char (&packet)[subcpu::kPacketSize]) {
    PanelEvent event = pending;
    // Without this reset, a packet that no delegate call names would go out under the name and
    // fields of the one before it.
    pending = PanelEvent{};
    clock_gettime(CLOCK_REALTIME, &event.at);
    for (int i = 0; i < subcpu::kPacketSize; ++i) event.packet[i] = packet[i];
    if (event.event == nullptr) nameUndelegated(event);
    push(event);
}
