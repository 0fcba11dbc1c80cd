#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/capture/CaptureHeader.h"
#include "app/capture/CaptureRecord.h"

#include "subcpu/SubcpuPacket.h"

// Writes a capture, vantorel-panel.capture(5), into memory: the caller decides where the text
// goes and when (a file, a ring kept for later, a client's socket), so that a caller which must
// never block (the daemon's loop) formats here and writes on its own terms. Formatting is a
// few appends per record, no allocation once the text has grown; not thread-safe: one caller
// (one thread) per writer.
class cCaptureWriter {
  public:
    // The text begins with the header's lines; what the header does not know is left out.
    explicit cCaptureWriter(const capture::CaptureHeader& header);

    // One record. False, and nothing written, when its bytes do not fit its origin and kind
    // (capture::bytesFit). A time before the last one written is written as that one: a
    // recorder that stamps on two threads never makes a capture whose times go back.
    bool write(const capture::CaptureRecord& record);
    // A packet of the host or of the sub-CPU.
    bool packet(capture::Origin from, uint64_t timeUs,
                const unsigned char (&bytes)[subcpu::kPacketSize]);
    // Bytes a framing dropped (Stray or Cut); a longer run of stray bytes than one record
    // holds becomes several records.
    bool dropped(capture::Origin from, capture::Kind kind, uint64_t timeUs,
                 const unsigned char* bytes, size_t count);
    void lineDown(uint64_t timeUs, const std::string& reason);
    void lineUp(uint64_t timeUs, const std::string& text = std::string());
    void note(uint64_t timeUs, const std::string& text);

    // The text written and not yet taken.
    const std::string& text() const { return out; }
    // Hands that text over; the writer goes on from there.
    std::string take();

  private:
    void begin(uint64_t timeUs, const char* origin, const char* kind);
    void appendBytes(const unsigned char* bytes, size_t count);
    void appendText(const std::string& text);

    std::string out;
    uint64_t lastUs = 0;
};
