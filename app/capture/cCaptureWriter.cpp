#include "app/capture/cCaptureWriter.h"

#include <algorithm>
#include <charconv>

#include "app/capture/CaptureText.h"

using namespace capture;

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

const char* originWord(Origin origin) {
    switch (origin) {
        case Origin::Host:
            return kOriginHost;
        case Origin::Subcpu:
            return kOriginSubcpu;
        case Origin::Line:
            return kOriginLine;
        case Origin::Recorder:
            return kOriginRecorder;
    }
    return kOriginRecorder;
}

const char* kindWord(Kind kind) {
    switch (kind) {
        case Kind::Packet:
            return kKindPacket;
        case Kind::Stray:
            return kKindStray;
        case Kind::Cut:
            return kKindCut;
        case Kind::Down:
            return kKindDown;
        case Kind::Up:
            return kKindUp;
        case Kind::Note:
            return kKindNote;
    }
    return kKindNote;
}

void headerLine(std::string& to, const char* key, const std::string& value) {
    if (value.empty()) return;
    to += key;
    to += ' ';
    appendEscaped(to, value);
    to += '\n';
}

}  // namespace

cCaptureWriter::cCaptureWriter(const CaptureHeader& header) {
    out = std::string(kMagic) + " " + std::to_string(kMajor) + "." + std::to_string(kMinor) + "\n";
    headerLine(out, kKeyDevice, header.device);
    headerLine(out, kKeyLine, header.line);
    headerLine(out, kKeyRecorder, header.recorder);
    headerLine(out, kKeyDaemon, header.daemon);
    headerLine(out, kKeySubcpu, header.subcpu);
    if (header.hasStart) headerLine(out, kKeyStart, utcText(header.start));
}

bool cCaptureWriter::write(const CaptureRecord& record) {
    if (!bytesFit(record.origin, record.kind, record.bytes, record.count)) return false;
    begin(record.timeUs, originWord(record.origin), kindWord(record.kind));
    appendBytes(record.bytes, record.count);
    appendText(record.text);
    out += '\n';
    return true;
}

bool cCaptureWriter::packet(Origin from, uint64_t timeUs,
                            const unsigned char (&bytes)[subcpu::kPacketSize]) {
    if (!bytesFit(from, Kind::Packet, bytes, subcpu::kPacketSize)) return false;
    begin(timeUs, originWord(from), kKindPacket);
    appendBytes(bytes, subcpu::kPacketSize);
    out += '\n';
    return true;
}

bool cCaptureWriter::dropped(Origin from, Kind kind, uint64_t timeUs, const unsigned char* bytes,
                             size_t count) {
    const bool split = kind == Kind::Stray && count > kMaxBytes;
    if (!split && !bytesFit(from, kind, bytes, count)) return false;
    for (size_t i = 0; split && i < count; i += kMaxBytes) {
        if (!bytesFit(from, kind, bytes + i, std::min(kMaxBytes, count - i))) return false;
    }
    for (size_t i = 0; i < count; i += kMaxBytes) {
        begin(timeUs, originWord(from), kindWord(kind));
        appendBytes(bytes + i, std::min(kMaxBytes, count - i));
        out += '\n';
    }
    return true;
}

void cCaptureWriter::lineDown(uint64_t timeUs, const std::string& reason) {
    begin(timeUs, kOriginLine, kKindDown);
    appendText(reason);
    out += '\n';
}

void cCaptureWriter::lineUp(uint64_t timeUs, const std::string& text) {
    begin(timeUs, kOriginLine, kKindUp);
    appendText(text);
    out += '\n';
}

void cCaptureWriter::note(uint64_t timeUs, const std::string& text) {
    begin(timeUs, kOriginRecorder, kKindNote);
    appendText(text);
    out += '\n';
}

std::string cCaptureWriter::take() {
    std::string taken;
    taken.swap(out);
    return taken;
}

void cCaptureWriter::begin(uint64_t timeUs, const char* origin, const char* kind) {
    lastUs = std::max(lastUs, timeUs);
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), lastUs).ptr;
    out.append(digits, end);
    out += ' ';
    out += origin;
    out += ' ';
    out += kind;
}

void cCaptureWriter::appendBytes(const unsigned char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const char hex[3] = {' ', kHexDigits[bytes[i] >> 4], kHexDigits[bytes[i] & 0x0F]};
        out.append(hex, sizeof(hex));
    }
}

void cCaptureWriter::appendText(const std::string& text) {
    if (text.empty()) return;
    out += ' ';
    appendEscaped(out, text);
}
