#include "panel/cPanelEventDecoder.h"

#include <ctime>

namespace {

panel::KeyNote keyNote(panel::Keyboard keyboard, bool on, int key, int velocity) {
    return panel::KeyNote{keyboard, on, key, velocity};
}

}  // namespace

void cPanelEventDecoder::decoded(panel::Message message) {
    pending = std::move(message);
    havePending = true;
}

void cPanelEventDecoder::decodedSwitch(short row, short column, bool on, bool reply) {
    decoded(panel::SwitchState{subcpu::switchIndex(row, column), row, column, on, reply});
}

void cPanelEventDecoder::ReceivedSwitchOn(short row, short column) {
    decodedSwitch(row, column, true, false);
}
void cPanelEventDecoder::ReceivedSwitchOff(short row, short column) {
    decodedSwitch(row, column, false, false);
}
void cPanelEventDecoder::ReceivedEncoder(int encoder, int delta) {
    decoded(panel::EncoderStep{encoder, delta});
}
void cPanelEventDecoder::ReceivedAdValue(int channel, int value) {
    decoded(panel::AnalogValue{panel::AnalogSource::Event, channel, value});
}
void cPanelEventDecoder::ReceivedGpioStatus(int line, int level) {
    decoded(panel::GpioLevel{line, level, false, 0});
}
void cPanelEventDecoder::ReceivedKeyOn(int key, int velocity) {
    decoded(keyNote(panel::Keyboard::First, true, key, velocity));
}
void cPanelEventDecoder::ReceivedKeyOff(int key, int velocity) {
    decoded(keyNote(panel::Keyboard::First, false, key, velocity));
}
void cPanelEventDecoder::ReceivedKeyPressure(int pressure) {
    decoded(panel::KeyPressure{panel::Keyboard::First, pressure});
}
void cPanelEventDecoder::ReceivedKey2On(int key, int velocity) {
    decoded(keyNote(panel::Keyboard::Second, true, key, velocity));
}
void cPanelEventDecoder::ReceivedKey2Off(int key, int velocity) {
    decoded(keyNote(panel::Keyboard::Second, false, key, velocity));
}
void cPanelEventDecoder::ReceivedKey2Pressure(int pressure) {
    decoded(panel::KeyPressure{panel::Keyboard::Second, pressure});
}
void cPanelEventDecoder::ReceivedWideValue(int index, int value) {
    decoded(panel::WideValue{index, value});
}
void cPanelEventDecoder::ReceivedRequestPowerOff() { decoded(panel::PowerOffRequest{true}); }
void cPanelEventDecoder::ReceivedReplySwitchOn(short row, short column) {
    decodedSwitch(row, column, true, true);
}
void cPanelEventDecoder::ReceivedReplySwitchOff(short row, short column) {
    decodedSwitch(row, column, false, true);
}
void cPanelEventDecoder::ReceivedReplyAdValue(int channel, int value) {
    decoded(panel::AnalogValue{panel::AnalogSource::Reply, channel, value});
}
void cPanelEventDecoder::ReceivedReplyAdRawValue(int channel, int value) {
    decoded(panel::AnalogValue{panel::AnalogSource::RawReply, channel, value});
}
void cPanelEventDecoder::ReceivedReplyGpioStatus(int line, int level, int hold) {
    decoded(panel::GpioLevel{line, level, true, hold});
}

void cPanelEventDecoder::ReceivedLineHangup() {
    panel::Event event;
    event.message = panel::LineDown{};
    clock_gettime(CLOCK_REALTIME, &event.at);
    emit(event);
}

panel::Message cPanelEventDecoder::undelegated(const unsigned char (&packet)[subcpu::kPacketSize]) {
    switch (packet[0]) {
        case subcpu::IN_REPLY_VERSION:
            // The driver stores the three data bytes as they are, and calls no delegate.
            return panel::VersionReply{packet[1], packet[2], packet[3]};
        case subcpu::IN_REQUEST_POWER_OFF:
            // With the right guard the driver would have called ReceivedRequestPowerOff.
            return panel::PowerOffRequest{false};
        default:
            // A code that is no message from the sub-CPU, or a key kind without an operation.
            return panel::IgnoredPacket{packet[0]};
    }
}

void cPanelEventDecoder::ReceivedPacket(const unsigned char (&packet)[subcpu::kPacketSize]) {
    panel::Event event;
    event.message = havePending ? std::move(pending) : undelegated(packet);
    havePending = false;
    clock_gettime(CLOCK_REALTIME, &event.at);
    event.hasPacket = true;
    for (int i = 0; i < subcpu::kPacketSize; ++i) event.packet[i] = packet[i];
    emit(event);
}
