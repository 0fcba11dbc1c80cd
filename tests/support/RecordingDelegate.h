#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "subcpu/cSubcpuDelegate.h"
#include "subcpu/cSubcpuDriver.h"
#include "subcpu/cSubcpuPacketObserver.h"

namespace testenv {

// Records every delegate call as text, with the image element the message changes as the
// delegate sees it during the call ("img=..."), so that a test also sees the image being
// updated before the call. Set as the packet observer too, it records each packet it is shown
// ("Packet(C0 01 02 03)") among the calls.
class RecordingDelegate : public cSubcpuDelegate, public cSubcpuPacketObserver {
  public:
    explicit RecordingDelegate(const cSubcpuDriver& driver) : driver_(driver) {}

    // Waits until a call equal to fence has been recorded; returns and forgets everything
    // recorded before it. Empty on timeout.
    std::vector<std::string> takeUntil(const std::string& fence, int timeoutMs = 2000);
    std::vector<std::string> takeAll();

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

    void ReceivedPacket(const unsigned char (&packet)[subcpu::kPacketSize]) override;

  private:
    void record(std::string call);
    std::string sw(const char* name, short row, short column) const;

    const cSubcpuDriver& driver_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
};

}  // namespace testenv
