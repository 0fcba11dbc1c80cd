#include "app/panelctl/cCaptureDecoder.h"

#include "app/protocol/TapFormat.h"

using capture::Kind;
using capture::Origin;

namespace {

timespec after(const timespec& start, uint64_t us) {
    const long long nanos =
        static_cast<long long>(start.tv_nsec) + static_cast<long long>(us % 1000000) * 1000;
    return {
        static_cast<time_t>(start.tv_sec + static_cast<time_t>(us / 1000000) + nanos / 1000000000),
        static_cast<long>(nanos % 1000000000)};
}

}  // namespace

cCaptureDecoder::cCaptureDecoder(const capture::CaptureHeader& header,
                                 protocol::MonitorForm lineForm, bool raw,
                                 const cPanelDescription* names)
    : form(lineForm),
      withRaw(raw),
      description(names),
      eventDecoder([this](const panel::Event& event) { subcpuEvent(event); }) {
    if (header.hasStart) start = header.start;
    restart();
}

cCaptureDecoder::~cCaptureDecoder() = default;

void cCaptureDecoder::restart() {
    subcpuSide = std::make_unique<Framing>();
    subcpuSide->driver.SetDelegate(&eventDecoder);
    subcpuSide->driver.SetPacketObserver(&eventDecoder);
    // No delegate: the host's packets are no messages of the sub-CPU's; only the observer
    // hears of them.
    hostSide = std::make_unique<Framing>();
    hostSide->fromHost = true;
    hostSide->driver.SetPacketObserver(this);
}

void cCaptureDecoder::decode(const capture::CaptureRecord& record, std::string& lines) {
    now = after(start, record.timeUs);
    out = &lines;
    switch (record.kind) {
        case Kind::Packet:
        case Kind::Stray:
        case Kind::Cut: {
            Framing& framing = record.origin == Origin::Host ? *hostSide : *subcpuSide;
            feed(framing, record.bytes, record.count);
            flushStrays(framing);
            break;
        }
        case Kind::Down:
        case Kind::Up: {
            // What was left of a packet went with the line, uncounted.
            restart();
            panel::Event event;
            if (record.kind == Kind::Down) {
                event.message = panel::LineDown{record.text};
            } else {
                event.message = panel::LineUp{};
            }
            event.at = now;
            lines += protocol::monitorLine(event, form, withRaw);
            break;
        }
        case Kind::Note: {
            protocol::LineFields fields;
            protocol::noteFields(record.text.c_str(), fields);
            emit(fields, std::string(), std::string());
            break;
        }
    }
    out = nullptr;
}

void cCaptureDecoder::feed(Framing& framing, const unsigned char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const unsigned long long before = framing.driver.droppedBytes();
        // A byte that completes a packet has its line written from in here.
        framing.driver.ReceiveByte(bytes[i]);
        const auto dropped = static_cast<int>(framing.driver.droppedBytes() - before);
        if (dropped == 0) continue;
        if (!subcpu::isStatusByte(bytes[i])) {
            framing.strays += dropped;
            continue;
        }
        // The status byte cut short the packet before it.
        flushStrays(framing);
        protocol::LineFields fields;
        protocol::droppedFields(framing.fromHost, true, dropped, fields);
        emit(fields, std::string(), std::string());
    }
}

void cCaptureDecoder::flushStrays(Framing& framing) {
    if (framing.strays == 0) return;
    protocol::LineFields fields;
    protocol::droppedFields(framing.fromHost, false, framing.strays, fields);
    framing.strays = 0;
    emit(fields, std::string(), std::string());
}

void cCaptureDecoder::emit(const protocol::LineFields& fields, const std::string& raw,
                           const std::string& name) {
    if (out) *out += protocol::monitorLine(now, fields, form, withRaw ? raw : std::string(), name);
}

void cCaptureDecoder::subcpuEvent(const panel::Event& decoded) {
    flushStrays(*subcpuSide);
    panel::Event event = decoded;
    event.at = now;
    static const std::string kNone;
    const std::string& name = description ? description->nameOf(event.message) : kNone;
    if (out) *out += protocol::monitorLine(event, form, withRaw, name);
}

void cCaptureDecoder::ReceivedPacket(const unsigned char (&packet)[subcpu::kPacketSize]) {
    flushStrays(*hostSide);
    protocol::LineFields fields;
    protocol::hostPacketFields(packet, fields);
    emit(fields, protocol::packetText(packet), hostName(packet));
}

const std::string& cCaptureDecoder::hostName(
    const unsigned char (&packet)[subcpu::kPacketSize]) const {
    static const std::string kNone;
    if (!description) return kNone;
    switch (packet[0]) {
        case subcpu::OUT_REQUEST_SWITCH_STATUS:
            return description->switchName(
                subcpu::switchIndex(subcpu::field<subcpu::kRowBits>(packet[1]),
                                    subcpu::field<subcpu::kColumnBits>(packet[2])));
        case subcpu::OUT_REQUEST_AD_VALUE:
        case subcpu::OUT_REQUEST_AD_RAW_VALUE:
            return description->analogs[subcpu::field<subcpu::kChannelBits>(packet[1])].name;
        case subcpu::OUT_LED_STATE:
            return description->leds[subcpu::field<subcpu::kLedBits>(packet[1])];
        default:
            return kNone;
    }
}
