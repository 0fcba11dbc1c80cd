// The commands of cSubcpuDriver: each sender names its fields and hands them to one packet writer.

#include "subcpu/cSubcpuDriver.h"

using namespace subcpu;

namespace {

// A flag field: 1 for any non-zero argument.
constexpr int nonZero(int value) { return value != 0 ? 1 : 0; }
// A count that starts at 1 travels as one less: a four-bit field carries 1..16 as 0..15, so 0
// wraps to 15 and 17 to 0.
template <int Width>
constexpr int oneBased(int value) {
    return field<Width>(value - 1);
}
// LED times go out in tens, truncated toward zero, counted from one.
constexpr int tens(int value) { return oneBased<kDataBits>(value / 10); }
// Bit 7 of an eight-bit value: a data byte carries only the other seven.
constexpr int bit7(int value) { return field<1>(value >> kDataBits); }
// Two one-bit fields side by side, in bits 1 and 0 of their data byte.
constexpr int bitPair(int bit1, int bit0) { return (field<1>(bit1) << 1) | field<1>(bit0); }

// d3 of the channel-map command tells its two uses apart.
constexpr int kChannelMapSet = 0;
constexpr int kChannelMapClear = 1;
// The joystick set-up always carries 1 in d3.
constexpr int kJoystickD3 = 1;

constexpr int kCurvePointsMax = 9;

}  // namespace

cSerialPort* cSubcpuDriver::writablePort() const {
    cSerialPort* port = pSerialPort.load();
    return port != nullptr && port->isOpen() ? port : nullptr;
}

void cSubcpuDriver::writePacket(cSerialPort& port, uint8_t status, int d1, int d2, int d3) {
    // Bit 7 marks the status byte alone; a data byte that carried it would start a packet.
    unsigned char packet[kPacketSize] = {
        static_cast<unsigned char>(status | kStatusBit),
        static_cast<unsigned char>(d1 & kDataMask),
        static_cast<unsigned char>(d2 & kDataMask),
        static_cast<unsigned char>(d3 & kDataMask),
    };
    if (pPacketSink != nullptr) {
        pPacketSink->SendPacket(packet);
        return;
    }
    // Each packet leaves in one write; a failed or short write is not retried.
    port.Write(packet, kPacketSize);
}

void cSubcpuDriver::SetPacketSink(cSubcpuPacketSink* sink) { pPacketSink = sink; }

void cSubcpuDriver::SendPacket(const unsigned char (&packet)[kPacketSize]) {
    cSerialPort* port = writablePort();
    if (port == nullptr) return;
    if (pPacketSink != nullptr) {
        pPacketSink->SendPacket(packet);
        return;
    }
    unsigned char copy[kPacketSize] = {packet[0], packet[1], packet[2], packet[3]};
    port->Write(copy, kPacketSize);
}

int cSubcpuDriver::SendScanControl(const std::vector<subcpu::scan::NamedSource>& sources,
                                   bool start) {
    cSerialPort* port = writablePort();
    if (port == nullptr) return 0;
    for (const subcpu::scan::NamedSource& source : sources) {
        unsigned char packet[kPacketSize] = {
            static_cast<unsigned char>(OUT_SCAN_CONTROL | kStatusBit),
            static_cast<unsigned char>(source.d1 & kDataMask),
            static_cast<unsigned char>(source.d2 & kDataMask),
            start ? subcpu::scan::START : subcpu::scan::STOP};
        if (pPacketSink != nullptr) {
            pPacketSink->SendPacket(packet);
            continue;
        }
        const int written = port->Write(packet, kPacketSize);
        if (written != kPacketSize) return written;
    }
    return kPacketSize;
}

void cSubcpuDriver::send(uint8_t status, int d1, int d2, int d3) {
    if (cSerialPort* port = writablePort()) writePacket(*port, status, d1, d2, d3);
}

void cSubcpuDriver::SendLedState(short led, short color, short mode) {
    send(OUT_LED_STATE, field<kLedBits>(led), field<kColorBits>(color), field<kLedModeBits>(mode));
}

void cSubcpuDriver::SendGpioOutState(short line, short level) {
    send(OUT_GPIO_OUT_STATE, field<kLineBits>(line), 0, nonZero(level));
}

void cSubcpuDriver::SendMuteCtrlState(short mute) {
    send(OUT_MUTE_CTRL_STATE, 0, 0, nonZero(mute));
}

void cSubcpuDriver::SendValveMotorStep(short step) {
    send(OUT_VALVE_MOTOR_STEP, field<kDataBits>(step), bit7(step), 0);
}

void cSubcpuDriver::RequestVersion() { send(OUT_REQUEST_VERSION, 0, 0, 0); }

void cSubcpuDriver::RequestGpioStatus(short line) {
    send(OUT_REQUEST_GPIO_STATUS, field<kLineBits>(line), 0, 0);
}

void cSubcpuDriver::RequestSwitchStatus(short row, short column) {
    send(OUT_REQUEST_SWITCH_STATUS, field<kRowBits>(row), field<kColumnBits>(column), 0);
}

void cSubcpuDriver::RequestAdValue(short channel) {
    send(OUT_REQUEST_AD_VALUE, field<kChannelBits>(channel), 0, 0);
}

void cSubcpuDriver::RequestAdRawValue(short channel) {
    send(OUT_REQUEST_AD_RAW_VALUE, field<kChannelBits>(channel), 0, 0);
}

void cSubcpuDriver::SendPowerOff() {
    send(OUT_POWER_OFF, kPowerOffGuard[0], kPowerOffGuard[1], kPowerOffGuard[2]);
}

void cSubcpuDriver::SetupSw(short lines, short columns, short flag) {
    send(OUT_SETUP_SW, nonZero(flag), oneBased<kCountBits>(lines), oneBased<kCountBits>(columns));
}

void cSubcpuDriver::SetupAd(short devices, short channels, short flag) {
    send(OUT_SETUP_AD, nonZero(flag), oneBased<kCountBits>(devices), oneBased<kDataBits>(channels));
}

void cSubcpuDriver::SetupAdChannelMap(short channel, short target) {
    send(OUT_SETUP_AD_CHANNEL_MAP, field<kChannelBits>(channel), field<kChannelBits>(target),
         kChannelMapSet);
}

void cSubcpuDriver::SetupAdClearChannelMap(short channel) {
    send(OUT_SETUP_AD_CHANNEL_MAP, field<kChannelBits>(channel), 0, kChannelMapClear);
}

void cSubcpuDriver::SetupAdChannelSetting(short channel, short target, short setting) {
    send(OUT_SETUP_AD_CHANNEL_SETTING, field<kChannelBits>(channel), field<kChannelBits>(target),
         field<kAdSettingBits>(setting));
}

void cSubcpuDriver::SetupGpio(short lines) {
    send(OUT_SETUP_GPIO, 0, 0, oneBased<kDataBits>(lines));
}

void cSubcpuDriver::SetupGpioDir(short line, short output) {
    send(OUT_SETUP_GPIO_DIR, field<kLineBits>(line), 0, nonZero(output));
}

void cSubcpuDriver::SetupGpioEnable(short line, short enable) {
    // Only the low bit of enable, where SetupGpioDir takes any non-zero value as 1.
    send(OUT_SETUP_GPIO_ENABLE, field<kLineBits>(line), 0, field<1>(enable));
}

void cSubcpuDriver::SetupPower(short d1Bits, short d2Bits, short d3Bits) {
    send(OUT_SETUP_POWER, field<kPowerBits>(d1Bits), field<kPowerBits>(d2Bits),
         field<kDataBits>(d3Bits));
}

void cSubcpuDriver::SetupJoystick(short axes, short buttons) {
    send(OUT_SETUP_JOYSTICK, oneBased<kDataBits>(axes), oneBased<kCountBits>(buttons), kJoystickD3);
}

void cSubcpuDriver::SetupAccelerometer(short range, short rate, short threshold) {
    // The threshold has the whole of d1; the packet writer keeps bit 7 off it.
    send(OUT_SETUP_ACCELEROMETER, threshold, field<kRangeBits>(range), field<kRateBits>(rate));
}

void cSubcpuDriver::SetupValveMotor(short speed, short steps, short direction, short hold) {
    send(OUT_SETUP_VALVE_MOTOR, field<kDataBits>(speed), field<kDataBits>(steps),
         bitPair(direction, hold));
}

void cSubcpuDriver::CalibrateValveMotor(short low, short high) {
    // Two eight-bit values: their low seven bits in d1 and d2, their bits 7 together in d3.
    send(OUT_CALIBRATE_VALVE_MOTOR, field<kDataBits>(low), field<kDataBits>(high),
         bitPair(bit7(low), bit7(high)));
}

void cSubcpuDriver::SetupDac(short value) {
    send(OUT_SETUP_DAC, 0, highHalf(value), lowHalf(value));
}

void cSubcpuDriver::SetupSerialBaudRate(_eSubcpuBaudRate rate) {
    if (isValidSubcpuBaudRate(rate))
        send(OUT_SETUP_SERIAL_BAUD_RATE, 0, 0, field<kBaudCodeBits>(baudRateCrossTable[rate]));
}

void cSubcpuDriver::SetupLed(short lines, short flag, short onTime, short offTime) {
    // Two packets after a single port test.
    cSerialPort* port = writablePort();
    if (port == nullptr) return;
    writePacket(*port, OUT_SETUP_LED, nonZero(flag), oneBased<kCountBits>(lines), 0);
    writePacket(*port, OUT_SETUP_LED_TIMING, tens(onTime), tens(offTime), 0);
}

void cSubcpuDriver::SetupAdDeviceCurve(short device, short* points, short count) {
    // One packet per point, at most nine. A point's ten bits are split: bits 7-9 go to d2
    // below the point's index (bits 3-6), bits 0-6 to d3.
    cSerialPort* port = writablePort();
    if (port == nullptr || points == nullptr) return;
    for (int i = 0; i < count && i < kCurvePointsMax; ++i) {
        const int point = points[i];
        writePacket(*port, OUT_SETUP_AD_DEVICE_CURVE, field<kCountBits>(device),
                    (i << kCurvePointBits) | field<kCurvePointBits>(point >> kDataBits),
                    field<kDataBits>(point));
    }
}

// Scan control: d1 and d2 name the sources, d3 starts (1) or stops (0) them.
using namespace subcpu::scan;

void cSubcpuDriver::StartScanSw() { send(OUT_SCAN_CONTROL, D1_SWITCH, 0, START); }
void cSubcpuDriver::StopScanSw() { send(OUT_SCAN_CONTROL, D1_SWITCH, 0, STOP); }
void cSubcpuDriver::StartScanLed() { send(OUT_SCAN_CONTROL, D1_LED, 0, START); }
void cSubcpuDriver::StopScanLed() { send(OUT_SCAN_CONTROL, D1_LED, 0, STOP); }
void cSubcpuDriver::StartScanEncoder() { send(OUT_SCAN_CONTROL, D1_ENCODER, 0, START); }
void cSubcpuDriver::StopScanEncoder() { send(OUT_SCAN_CONTROL, D1_ENCODER, 0, STOP); }
void cSubcpuDriver::StartScanAd() { send(OUT_SCAN_CONTROL, D1_AD, 0, START); }
void cSubcpuDriver::StopScanAd() { send(OUT_SCAN_CONTROL, D1_AD, 0, STOP); }
void cSubcpuDriver::StartScanGpio() { send(OUT_SCAN_CONTROL, D1_GPIO, 0, START); }
void cSubcpuDriver::StopScanGpio() { send(OUT_SCAN_CONTROL, D1_GPIO, 0, STOP); }
void cSubcpuDriver::StartSerialTx() { send(OUT_SCAN_CONTROL, D1_SERIAL_TX, 0, START); }
void cSubcpuDriver::StopSerialTx() { send(OUT_SCAN_CONTROL, D1_SERIAL_TX, 0, STOP); }
void cSubcpuDriver::StartScanKeyScan() { send(OUT_SCAN_CONTROL, D1_KEY_SCAN, 0, START); }
void cSubcpuDriver::StopScanKeyScan() { send(OUT_SCAN_CONTROL, D1_KEY_SCAN, 0, STOP); }
void cSubcpuDriver::StartAccelerometer() { send(OUT_SCAN_CONTROL, 0, D2_ACCELEROMETER, START); }
void cSubcpuDriver::StopAccelerometer() { send(OUT_SCAN_CONTROL, 0, D2_ACCELEROMETER, STOP); }
void cSubcpuDriver::StartValveMotor() { send(OUT_SCAN_CONTROL, 0, D2_VALVE_MOTOR, START); }
void cSubcpuDriver::StopValveMotor() { send(OUT_SCAN_CONTROL, 0, D2_VALVE_MOTOR, STOP); }
void cSubcpuDriver::StartScan() { send(OUT_SCAN_CONTROL, D1_ALL_SCANS, D2_START_ALL, START); }
void cSubcpuDriver::StopScan() { send(OUT_SCAN_CONTROL, D1_ALL_SCANS, D2_STOP_ALL, STOP); }
