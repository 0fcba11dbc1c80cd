#include "app/capture/CaptureRecord.h"

#include "subcpu/SubcpuPacket.h"

namespace capture {

namespace {

bool dataBytes(const unsigned char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (subcpu::isStatusByte(bytes[i])) return false;
    }
    return true;
}

}  // namespace

bool bytesFit(Origin origin, Kind kind, const unsigned char* bytes, size_t count) {
    const bool ofAnEnd = origin == Origin::Host || origin == Origin::Subcpu;
    switch (kind) {
        case Kind::Packet:
            return ofAnEnd && count == subcpu::kPacketSize && subcpu::isStatusByte(bytes[0]) &&
                   dataBytes(bytes + 1, count - 1);
        case Kind::Stray:
            return ofAnEnd && count >= 1 && count <= kMaxBytes && dataBytes(bytes, count);
        case Kind::Cut:
            return ofAnEnd && count >= 1 && count < subcpu::kPacketSize &&
                   subcpu::isStatusByte(bytes[0]) && dataBytes(bytes + 1, count - 1);
        case Kind::Down:
        case Kind::Up:
            return origin == Origin::Line && count == 0;
        case Kind::Note:
            return origin == Origin::Recorder && count == 0;
    }
    return false;
}

}  // namespace capture
