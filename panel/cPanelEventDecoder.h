#pragma once

#include <functional>

#include "panel/PanelEvent.h"

#include "subcpu/SubcpuPacket.h"
#include "subcpu/cSubcpuDelegate.h"
#include "subcpu/cSubcpuPacketObserver.h"

// The driver's delegate and packet observer in one: every packet becomes one panel::Event,
// stamped with the time it came and its four bytes, and the hang-up becomes a LineDown. The
// delegate calls say what a packet meant; the observer, which the driver calls after them,
// completes the event and hands it on, naming what no delegate call stands for (the version
// reply, a power-off request with a wrong guard, a packet the driver ignores).
//
// Runs on the receive thread: the handler must be quick and must not block on the loop.
class cPanelEventDecoder : public cSubcpuDelegate, public cSubcpuPacketObserver {
  public:
    using Handler = std::function<void(const panel::Event&)>;

    explicit cPanelEventDecoder(Handler handler) : emit(std::move(handler)) {}

    // What a packet means on its own, for a packet that no delegate call stood for.
    static panel::Message undelegated(const unsigned char (&packet)[subcpu::kPacketSize]);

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

  protected:
    // What one delegate call said its packet means, at the time of the call; kept here for
    // the observer's event. A reader of the delegate calls themselves (a test of the driver)
    // takes them here instead.
    virtual void decoded(panel::Message message);

  private:
    void decodedSwitch(short row, short column, bool on, bool reply);

    Handler emit;
    // What the delegate call made of the packet being handled; receive thread only.
    panel::Message pending;
    bool havePending = false;
};
