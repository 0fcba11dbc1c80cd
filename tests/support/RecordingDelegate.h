#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "panel/PanelEvent.h"
#include "panel/cPanelEventDecoder.h"

#include "subcpu/cSubcpuDriver.h"

namespace testenv {

// Records every delegate call of the driver as text, as the link's decoder reads the call (a
// panel::Message), with the image element the message changes as it stands during the call
// ("img=..."), so that a test also sees the image being updated before the call. Set as the
// packet observer too, it records each packet it is shown ("Packet(C0 01 02 03)") among the
// calls.
class RecordingDelegate : public cPanelEventDecoder {
  public:
    explicit RecordingDelegate(const cSubcpuDriver& driver);

    // Waits until a call equal to fence has been recorded; returns and forgets everything
    // recorded before it. Empty on timeout.
    std::vector<std::string> takeUntil(const std::string& fence, int timeoutMs = 2000);
    std::vector<std::string> takeAll();

    void ReceivedPacket(const unsigned char (&packet)[subcpu::kPacketSize]) override;

  protected:
    void decoded(panel::Message message) override;

  private:
    void record(std::string call);

    const cSubcpuDriver& driver_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
};

}  // namespace testenv
