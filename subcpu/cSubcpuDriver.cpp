#include "subcpu/cSubcpuDriver.h"

#include "base/cCurTime.h"
#include "base/cDelay.h"
#include "base/cLog.h"

using namespace subcpu;

namespace {

// Field layouts of the inbound messages. Data bytes arrive with bit 7 clear.
constexpr short rowOf(uint8_t d1) { return static_cast<short>(field<kRowBits>(d1)); }
constexpr short columnOf(uint8_t d2) { return static_cast<short>(field<kColumnBits>(d2)); }
constexpr int adChannel(uint8_t d1) { return field<kChannelBits>(d1); }
constexpr int gpioLine(uint8_t d1) { return field<kLineBits>(d1); }
// Switch state, GPIO level and the hold flag: bit 0 of their byte.
constexpr int bit0(uint8_t data) { return field<1>(data); }
constexpr int encoderNumber(uint8_t d1) { return field<kEncoderBits>(d1); }
// Eight-bit two's complement, low nibble in d2, high nibble in d3.
constexpr int encoderDelta(uint8_t d2, uint8_t d3) {
    const int bits = (field<kEncoderBits>(d3) << kEncoderBits) | field<kEncoderBits>(d2);
    return bits >= 0x80 ? bits - 0x100 : bits;
}
// The key number, or the pressure of a pressure message.
constexpr int keyOrPressure(uint8_t d2) { return field<kDataBits>(d2); }
// Eleven bits: bits 7-10 in the low nibble of d1, bits 0-6 in d3.
constexpr int keyVelocity(uint8_t d1, uint8_t d3) {
    return (field<kVelocityHighBits>(d1) << kDataBits) | field<kDataBits>(d3);
}
// Fourteen bits in bits 2-15 of a 16-bit word, passed on unsigned.
constexpr int wideValue(uint8_t d2, uint8_t d3) { return (d2 << 9) | (d3 << 2); }

static_assert(encoderDelta(0x0F, 0x0F) == -1 && encoderDelta(0x00, 0x08) == -128, "delta sign");
static_assert(keyVelocity(0x1F, 0x7F) == 2047, "velocity is eleven bits");
static_assert(wideValue(0x7F, 0x7F) == 0xFFFC, "wide value is not sign-extended");

// Each image element stands alone and only the receive thread writes it, so relaxed
// loads and stores suffice and a read-modify-write cannot lose an update.
void storeBit(std::atomic<uint8_t>& byte, int bit, bool on) {
    const uint8_t mask = static_cast<uint8_t>(1u << bit);
    const uint8_t old = byte.load(std::memory_order_relaxed);
    byte.store(on ? (old | mask) : (old & ~mask), std::memory_order_relaxed);
}

bool loadBit(const std::atomic<uint8_t>& byte, int bit) {
    return (byte.load(std::memory_order_relaxed) >> bit) & 1;
}

}  // namespace

int cSubcpuDriver::baudRateCrossTable[kSubcpuBaudRateCount] = {0, 1, 2, 3, 4,  5,
                                                               6, 7, 8, 9, 10, 11};

cSubcpuDriver::cSubcpuDriver() = default;

cSubcpuDriver::~cSubcpuDriver() {
    // The receive thread uses this object up to its last moment: end it before any member
    // goes away.
    stopThread();
    waitThreadTermination();
}

void cSubcpuDriver::OpenPort(cSerialPort* port, _eSubcpuBaudRate rate) {
    pSerialPort.store(port);
    if (port != nullptr) port->Open(true, rate);
}

void cSubcpuDriver::SetDelegate(cSubcpuDelegate* delegate) { pDelegate.store(delegate); }

void cSubcpuDriver::SetPacketObserver(cSubcpuPacketObserver* observer) {
    pPacketObserver.store(observer);
}

void cSubcpuDriver::SetReadChunk(int bytes) {
    readChunk.store(bytes < 1 ? 1 : (bytes > kMaxReadChunk ? kMaxReadChunk : bytes),
                    std::memory_order_relaxed);
}

int cSubcpuDriver::runLoop() {
    cSerialPort* port = pSerialPort.load();
    if (port == nullptr || !port->isOpen()) return -1;
    // The loop ends only by the owner's cancellation, at teardown. No object with a
    // destructor lives in this frame: AddressSanitizer takes the cancellation's unwinding
    // through one for a stack-buffer underflow.
    receiving.store(true, std::memory_order_release);
    for (;;) {
        unsigned char bytes[kMaxReadChunk];
        heartbeat.store(cCurTime::getMonotonicMs(), std::memory_order_relaxed);
        port = pSerialPort.load();
        cSubcpuPacketObserver* observer = pPacketObserver.load(std::memory_order_acquire);
        const int waitMs = observer != nullptr ? observer->BeforeWait() : -1;
        const int chunk = readChunk.load(std::memory_order_relaxed);
        const int got = port != nullptr ? port->Read(bytes, chunk, waitMs) : -1;
        if (got <= 0) {
            // A read whose wait passed on a quiet line is a turn like any other.
            if (got == 0 && port->ReadTimedOut()) continue;
            // A hung-up device fails every read at once. The partial packet is kept. A read
            // that found nothing (VMIN 0) is no hang-up.
            if (got < 0 || port->HungUp()) tellHangup();
            cDelay::mdelay(kReadRetryPauseMs);
            continue;
        }
        for (int i = 0; i < got; ++i) ReceiveByte(bytes[i]);
    }
}

void cSubcpuDriver::tellHangup() {
    // Read has already retried the errors that pass: the line is gone. Said once, not every
    // few milliseconds.
    if (hangupTold) return;
    cSubcpuDelegate* delegate = pDelegate.load(std::memory_order_acquire);
    if (delegate == nullptr) return;
    hangupTold = true;
    delegate->ReceivedLineHangup();
}

void cSubcpuDriver::ReceiveByte(unsigned char byte) {
    // Every status byte starts a packet afresh, whatever had arrived before it.
    if (isStatusByte(byte)) {
        if (rxCount != 0)
            dropped.fetch_add(static_cast<unsigned>(rxCount), std::memory_order_relaxed);
        rxPacket[0] = byte;
        rxCount = 1;
        return;
    }
    // A data byte outside a packet is noise; there is no running status.
    if (rxCount == 0) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    rxPacket[rxCount++] = byte;
    if (rxCount == kPacketSize) {
        rxCount = 0;
        HandlePacket();
        // After the decoding, so that the observer also knows whether the delegate heard of it.
        if (cSubcpuPacketObserver* observer = pPacketObserver.load(std::memory_order_acquire))
            observer->ReceivedPacket(rxPacket);
    }
}

void cSubcpuDriver::HandlePacket() {
    cSubcpuDelegate* delegate = pDelegate.load(std::memory_order_acquire);
    if (delegate == nullptr) return;
    const uint8_t d1 = rxPacket[1];
    const uint8_t d2 = rxPacket[2];
    const uint8_t d3 = rxPacket[3];

    // One case per message; the images change before the delegate hears of it.
    switch (rxPacket[0]) {
        case IN_SWITCH_EVENT: {
            const SwitchState sw = storeSwitch();
            if (sw.on) delegate->ReceivedSwitchOn(sw.row, sw.column);
            if (!sw.on) delegate->ReceivedSwitchOff(sw.row, sw.column);
            break;
        }
        case IN_ENCODER_EVENT:
            delegate->ReceivedEncoder(encoderNumber(d1), encoderDelta(d2, d3));
            break;
        case IN_AD_EVENT: {
            const AdReading ad = storeAdReading(imageAd);
            delegate->ReceivedAdValue(ad.channel, ad.value);
            break;
        }
        case IN_GPIO_EVENT: {
            const GpioState gpio = storeGpioEvent();
            delegate->ReceivedGpioStatus(gpio.line, gpio.level);
            break;
        }
        case IN_KEY_EVENT: {
            // Any kind but these three calls nothing.
            const KeyState key = decodeKey();
            if (key.kind == KEY_ON) delegate->ReceivedKeyOn(key.key, key.velocity);
            if (key.kind == KEY_OFF) delegate->ReceivedKeyOff(key.key, key.velocity);
            if (key.kind == KEY_PRESSURE) delegate->ReceivedKeyPressure(key.key);
            break;
        }
        case IN_KEY2_EVENT: {
            const KeyState key = decodeKey();
            if (key.kind == KEY_ON) delegate->ReceivedKey2On(key.key, key.velocity);
            if (key.kind == KEY_OFF) delegate->ReceivedKey2Off(key.key, key.velocity);
            if (key.kind == KEY_PRESSURE) delegate->ReceivedKey2Pressure(key.key);
            break;
        }
        case IN_WIDE_VALUE_EVENT:
            delegate->ReceivedWideValue(d1, wideValue(d2, d3));
            break;
        case IN_REQUEST_POWER_OFF:
            if (carriesPowerOffGuard()) delegate->ReceivedRequestPowerOff();
            break;
        case IN_REPLY_VERSION:
            storeVersion();  // the handshake polls the version; no delegate call
            break;
        case IN_REPLY_GPIO_STATUS: {
            const GpioState gpio = storeGpioReply();
            delegate->ReceivedReplyGpioStatus(gpio.line, gpio.level, gpio.hold);
            break;
        }
        case IN_REPLY_SWITCH_STATUS: {
            const SwitchState sw = storeSwitch();
            if (sw.on) delegate->ReceivedReplySwitchOn(sw.row, sw.column);
            if (!sw.on) delegate->ReceivedReplySwitchOff(sw.row, sw.column);
            break;
        }
        case IN_REPLY_AD_VALUE: {
            const AdReading ad = storeAdReading(imageAd);
            delegate->ReceivedReplyAdValue(ad.channel, ad.value);
            break;
        }
        case IN_REPLY_AD_RAW_VALUE: {
            const AdReading ad = storeAdReading(imageAdRaw);
            delegate->ReceivedReplyAdRawValue(ad.channel, ad.value);
            break;
        }
        default:
            break;  // not a message from the sub-CPU: taken off the line, no effect
    }
}

cSubcpuDriver::SwitchState cSubcpuDriver::storeSwitch() {
    const SwitchState sw{rowOf(rxPacket[1]), columnOf(rxPacket[2]), bit0(rxPacket[3]) != 0};
    storeBit(imageSwitch[sw.row], sw.column, sw.on);
    return sw;
}

cSubcpuDriver::AdReading cSubcpuDriver::storeAdReading(std::atomic<short> (&image)[kAdChannels]) {
    const AdReading ad{adChannel(rxPacket[1]), tenBitValue(rxPacket[2], rxPacket[3])};
    image[ad.channel].store(static_cast<short>(ad.value), std::memory_order_relaxed);
    return ad;
}

cSubcpuDriver::GpioState cSubcpuDriver::storeGpioEvent() {
    const GpioState gpio{gpioLine(rxPacket[1]), bit0(rxPacket[3]), 0};
    storeBit(imageGpio[gpio.line >> 3], gpio.line & 7, gpio.level != 0);
    return gpio;
}

cSubcpuDriver::GpioState cSubcpuDriver::storeGpioReply() {
    const GpioState gpio{gpioLine(rxPacket[1]), bit0(rxPacket[3]), bit0(rxPacket[2])};
    // A held line reports its level without changing the image.
    if (gpio.hold == 0) storeBit(imageGpio[gpio.line >> 3], gpio.line & 7, gpio.level != 0);
    return gpio;
}

cSubcpuDriver::KeyState cSubcpuDriver::decodeKey() const {
    const uint8_t d1 = rxPacket[1];
    return {keyKind(d1), keyOrPressure(rxPacket[2]), keyVelocity(d1, rxPacket[3])};
}

bool cSubcpuDriver::carriesPowerOffGuard() const {
    for (int i = 0; i < 3; ++i) {
        if (rxPacket[1 + i] != kPowerOffGuard[i]) return false;
    }
    return true;
}

void cSubcpuDriver::storeVersion() {
    // Major last, with release: whoever sees it also sees the minor and build of its reply.
    versionBuild.store(rxPacket[3], std::memory_order_relaxed);
    versionMinor.store(rxPacket[2], std::memory_order_relaxed);
    versionMajor.store(rxPacket[1], std::memory_order_release);
}

bool cSubcpuDriver::getImageSwitch(unsigned char row, unsigned char column) const {
    if (row >= kSwitchRows || column >= kSwitchColumns) return false;
    return loadBit(imageSwitch[row], column);
}

short cSubcpuDriver::getImageAd(unsigned char channel) const {
    return channel < kAdChannels ? imageAd[channel].load(std::memory_order_relaxed) : 0;
}

short cSubcpuDriver::getImageAdRaw(unsigned char channel) const {
    return channel < kAdChannels ? imageAdRaw[channel].load(std::memory_order_relaxed) : 0;
}

bool cSubcpuDriver::getImageGpio(unsigned char line) const {
    if (line >= kGpioLines) return false;
    return loadBit(imageGpio[line >> 3], line & 7);
}

void cSubcpuDriver::SendReadyRequest() {
    cLog::getInstance()->log(cLog::LOG_RAW, kRequestLog);
    RequestVersion();
}

bool cSubcpuDriver::TakeReadyVersion() {
    const int major = versionMajor.load(std::memory_order_acquire);
    if (major < 0) return false;
    subcpuReady = true;
    cLog::getInstance()->log(cLog::LOG_RAW, kReadyLogFormat, major,
                             versionMinor.load(std::memory_order_relaxed),
                             versionBuild.load(std::memory_order_relaxed));
    return true;
}

bool cSubcpuDriver::CheckSubcpuReady() {
    for (int attemptsLeft = kReadyAttempts;;) {
        SendReadyRequest();
        // A version is only looked for at the end of a full wait.
        cDelay::mdelay(kReadyWaitMs);
        if (TakeReadyVersion()) return true;
        if (--attemptsLeft == 0) return false;
    }
}
