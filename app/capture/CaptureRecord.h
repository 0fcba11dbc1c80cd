#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/capture/CaptureFormat.h"

namespace capture {

// Who a record is about: one of the two ends of the line (its bytes), the line itself, or the
// recorder (its notes).
enum class Origin { Host, Subcpu, Line, Recorder };

// Packet: four bytes, a status byte and three data bytes. Stray: data bytes that came outside
// any packet. Cut: the start of a packet (its status byte and up to two data bytes) cut short
// by the next status byte. Both are what the receiving end's framing drops. Down and Up: the
// line went away (with the reason) and came back. Note: a remark of the recorder.
enum class Kind { Packet, Stray, Cut, Down, Up, Note };

struct CaptureRecord {
    uint64_t timeUs = 0;  // since the capture's start
    Origin origin = Origin::Host;
    Kind kind = Kind::Packet;
    unsigned char bytes[kMaxBytes] = {};
    size_t count = 0;
    std::string text;  // the reason of Down and Up, the text of a note
    int line = 0;      // where the reader found it in the file, from 1
};

// Whether the bytes may stand as a record of this origin and kind, as a reader takes them: a
// packet's status byte has bit 7 set and its data bytes have it clear, stray bytes are all
// data bytes, a cut is a status byte and at most two data bytes; line and note records carry
// no bytes.
bool bytesFit(Origin origin, Kind kind, const unsigned char* bytes, size_t count);

}  // namespace capture
