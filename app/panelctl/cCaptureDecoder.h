#pragma once

#include <memory>
#include <string>

#include "app/capture/CaptureHeader.h"
#include "app/capture/CaptureRecord.h"
#include "app/faces/cPanelDescription.h"
#include "app/protocol/EventFormat.h"
#include "app/protocol/LineFields.h"

#include "panel/cPanelEventDecoder.h"

#include "subcpu/cSubcpuDriver.h"
#include "subcpu/cSubcpuPacketObserver.h"

// A capture's records as the monitor shows events, in its text or JSON lines. The sub-CPU's
// bytes go through the driver's own framing and decoding, so that each packet comes out as the
// event the monitor would have shown, and what the framing drops is counted where the receive
// path counts it: a cut packet at the status byte that cuts it short. The host's bytes go
// through the same rules (the sub-CPU's framing) and come out as "host" lines. A line that
// went down or came up begins both framings afresh.
class cCaptureDecoder : private cSubcpuPacketObserver {
  public:
    // names: the panel's description whose names the lines carry, or null.
    cCaptureDecoder(const capture::CaptureHeader& header, protocol::MonitorForm form, bool withRaw,
                    const cPanelDescription* names);
    ~cCaptureDecoder() override;
    cCaptureDecoder(const cCaptureDecoder&) = delete;
    cCaptureDecoder& operator=(const cCaptureDecoder&) = delete;

    // Appends the lines of one record to out (none for bytes that only begin a packet).
    void decode(const capture::CaptureRecord& record, std::string& out);

  private:
    // One end's bytes as the other end frames them.
    struct Framing {
        cSubcpuDriver driver;
        bool fromHost = false;
        int strays = 0;  // dropped data bytes of this record, told at its end
    };

    void restart();
    void feed(Framing& framing, const unsigned char* bytes, size_t count);
    void flushStrays(Framing& framing);
    void emit(const protocol::LineFields& fields, const std::string& raw, const std::string& name);
    void subcpuEvent(const panel::Event& event);
    // The host's packets, completed by its framing.
    void ReceivedPacket(const unsigned char (&packet)[subcpu::kPacketSize]) override;
    const std::string& hostName(const unsigned char (&packet)[subcpu::kPacketSize]) const;

    timespec start{};
    protocol::MonitorForm form;
    bool withRaw;
    const cPanelDescription* description;
    cPanelEventDecoder eventDecoder;
    std::unique_ptr<Framing> subcpuSide;
    std::unique_ptr<Framing> hostSide;
    // While a record is decoded: its time, and where its lines go.
    timespec now{};
    std::string* out = nullptr;
};
