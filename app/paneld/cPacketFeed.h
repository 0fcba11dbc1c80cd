#pragma once

#include <deque>
#include <initializer_list>
#include <mutex>

#include "app/paneld/PanelEvent.h"

#include "subcpu/cSubcpuDelegate.h"
#include "subcpu/cSubcpuPacketObserver.h"

// The receive thread's only way into the daemon: the driver's delegate calls name each
// message, the packet observer (called after them) stamps it and puts it in a locked queue,
// and an eventfd tells the event loop that there is something to take. The receive thread
// never touches a client; it never waits for the loop either, beyond the queue's lock.
class cPacketFeed : public cSubcpuDelegate, public cSubcpuPacketObserver {
  public:
    cPacketFeed();
    ~cPacketFeed() override;

    cPacketFeed(const cPacketFeed&) = delete;
    cPacketFeed& operator=(const cPacketFeed&) = delete;

    // The descriptor the loop polls; -1 if the eventfd could not be made.
    int fd() const { return eventFd; }
    // Everything queued so far, oldest first; clears the eventfd. Loop only.
    std::deque<PanelEvent> take();

    void ReceivedSwitchOn(short row, short column) override;
    void ReceivedSwitchOff(short row, short column) override;
    void ReceivedEncoder(int encoder, int delta) override;
    void ReceivedAdValue(int channel, int value) override;
    void ReceivedGpioStatus(int line, int level) override;
    void ReceivedKeyOn(int key, int velocity) override;
    void ReceivedKeyOff(int key, int velocity) override;
    void ReceivedKeyPressure(int pressure) override;
    void ReceivedKey2On(int key, int velocity) override;
    void ReceivedKey2Off(int key, int velocity) override;
    void ReceivedKey2Pressure(int pressure) override;
    void ReceivedWideValue(int index, int value) override;
    void ReceivedRequestPowerOff() override;
    void ReceivedReplySwitchOn(short row, short column) override;
    void ReceivedReplySwitchOff(short row, short column) override;
    void ReceivedReplyAdValue(int channel, int value) override;
    void ReceivedReplyAdRawValue(int channel, int value) override;
    void ReceivedReplyGpioStatus(int line, int level, int hold) override;
    void ReceivedLineHangup() override;

    void ReceivedPacket(const unsigned char (&packet)[subcpu::kPacketSize]) override;

  private:
    void decoded(const char* event, std::initializer_list<PanelEvent::Field> fields);
    void decodedSwitch(const char* event, short row, short column, bool on);
    // Names a packet that no delegate operation stood for.
    static void nameUndelegated(PanelEvent& event);
    void push(const PanelEvent& event);

    int eventFd = -1;
    std::mutex mutex;
    std::deque<PanelEvent> queue;  // under mutex
    // What the delegate calls made of the packet being handled; receive thread only.
    PanelEvent pending;
};
