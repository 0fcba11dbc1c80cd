// The commands of cSubcpuDriver: one line per command over one packet writer.

#include "subcpu/cSubcpuDriver.h"

using namespace subcpu;

namespace {

// A flag field: 1 for any non-zero argument.
constexpr int flag(int value) { return value != 0 ? 1 : 0; }
// A count 1..16 travels as 0..15; 0 wraps to 15 and 17 to 0.
constexpr int count4(int value) { return (value - 1) & 0x0F; }
constexpr int count7(int value) { return (value - 1) & 0x7F; }
// LED times are sent in tens, minus one, truncated toward zero.
constexpr int tens7(int value) { return (value / 10 - 1) & 0x7F; }

constexpr int kCurvePointsMax = 9;

}  // namespace

cSerialPort* cSubcpuDriver::openPort() const {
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
    // Each packet leaves in one write; a failed or short write is not retried.
    port.Write(packet, kPacketSize);
}

void cSubcpuDriver::send(uint8_t status, int d1, int d2, int d3) {
    if (cSerialPort* port = openPort()) writePacket(*port, status, d1, d2, d3);
}

// clang-format off

void cSubcpuDriver::SendLedState(short a, short b, short c) { send(OUT_LED_STATE, a & 0x1F, b & 0x07, c & 0x03); }
void cSubcpuDriver::SendGpioOutState(short a, short b) { send(OUT_GPIO_OUT_STATE, a & 0x0F, 0, flag(b)); }
void cSubcpuDriver::SendMuteCtrlState(short a) { send(OUT_MUTE_CTRL_STATE, 0, 0, flag(a)); }
void cSubcpuDriver::SendValveMotorStep(short a) { send(OUT_VALVE_MOTOR_STEP, a & 0x7F, (a >> 7) & 0x01, 0); }
void cSubcpuDriver::RequestVersion() { send(OUT_REQUEST_VERSION, 0, 0, 0); }
void cSubcpuDriver::RequestGpioStatus(short a) { send(OUT_REQUEST_GPIO_STATUS, a & 0x0F, 0, 0); }
void cSubcpuDriver::RequestSwitchStatus(short a, short b) { send(OUT_REQUEST_SWITCH_STATUS, a & 0x0F, b & 0x07, 0); }
void cSubcpuDriver::RequestAdValue(short a) { send(OUT_REQUEST_AD_VALUE, a & 0x3F, 0, 0); }
void cSubcpuDriver::RequestAdRawValue(short a) { send(OUT_REQUEST_AD_RAW_VALUE, a & 0x3F, 0, 0); }
void cSubcpuDriver::SendPowerOff() { send(OUT_POWER_OFF, kPowerOffGuard[0], kPowerOffGuard[1], kPowerOffGuard[2]); }
void cSubcpuDriver::SetupSw(short a, short b, short c) { send(OUT_SETUP_SW, flag(c), count4(a), count4(b)); }
void cSubcpuDriver::SetupAd(short a, short b, short c) { send(OUT_SETUP_AD, flag(c), count4(a), count7(b)); }
void cSubcpuDriver::SetupAdChannelMap(short a, short b) { send(OUT_SETUP_AD_CHANNEL_MAP, a & 0x3F, b & 0x3F, 0); }
void cSubcpuDriver::SetupAdClearChannelMap(short a) { send(OUT_SETUP_AD_CHANNEL_MAP, a & 0x3F, 0, 1); }
void cSubcpuDriver::SetupAdChannelSetting(short a, short b, short c) { send(OUT_SETUP_AD_CHANNEL_SETTING, a & 0x3F, b & 0x3F, c & 0x0F); }
void cSubcpuDriver::SetupGpio(short a) { send(OUT_SETUP_GPIO, 0, 0, count7(a)); }
void cSubcpuDriver::SetupGpioDir(short a, short b) { send(OUT_SETUP_GPIO_DIR, a & 0x0F, 0, flag(b)); }
void cSubcpuDriver::SetupGpioEnable(short a, short b) { send(OUT_SETUP_GPIO_ENABLE, a & 0x0F, 0, b & 0x01); }
void cSubcpuDriver::SetupPower(short a, short b, short c) { send(OUT_SETUP_POWER, a & 0x1F, b & 0x1F, c & 0x7F); }
void cSubcpuDriver::SetupJoystick(short a, short b) { send(OUT_SETUP_JOYSTICK, count7(a), count4(b), 1); }
void cSubcpuDriver::SetupAccelerometer(short a, short b, short c) { send(OUT_SETUP_ACCELEROMETER, c, a & 0x0F, b & 0x03); }
void cSubcpuDriver::SetupValveMotor(short a, short b, short c, short d) { send(OUT_SETUP_VALVE_MOTOR, a & 0x7F, b & 0x7F, ((c & 0x01) << 1) | (d & 0x01)); }
void cSubcpuDriver::CalibrateValveMotor(short a, short b) { send(OUT_CALIBRATE_VALVE_MOTOR, a & 0x7F, b & 0x7F, (((a >> 7) & 0x01) << 1) | ((b >> 7) & 0x01)); }
void cSubcpuDriver::SetupDac(short a) { send(OUT_SETUP_DAC, 0, (a >> 5) & 0x1F, a & 0x1F); }
// clang-format on

void cSubcpuDriver::SetupSerialBaudRate(_eSubcpuBaudRate rate) {
    if (isValidSubcpuBaudRate(rate))
        send(OUT_SETUP_SERIAL_BAUD_RATE, 0, 0, baudRateCrossTable[rate] & 0x0F);
}

void cSubcpuDriver::SetupLed(short a, short b, short c, short d) {
    // Two packets after a single port test.
    cSerialPort* port = openPort();
    if (port == nullptr) return;
    writePacket(*port, OUT_SETUP_LED, flag(b), count4(a), 0);
    writePacket(*port, OUT_SETUP_LED_TIMING, tens7(c), tens7(d), 0);
}

void cSubcpuDriver::SetupAdDeviceCurve(short a, short* points, short count) {
    // One packet per point, at most nine: d2 carries the point's index in bits 3-6 and the
    // top three of its ten bits in bits 0-2.
    cSerialPort* port = openPort();
    if (port == nullptr || points == nullptr) return;
    for (int i = 0; i < count && i < kCurvePointsMax; ++i) {
        const int point = points[i] & 0x3FF;
        writePacket(*port, OUT_SETUP_AD_DEVICE_CURVE, a & 0x0F, (i << 3) + ((point >> 7) & 0x07),
                    point & 0x7F);
    }
}

// Scan control: d1 and d2 name the sources, d3 starts (1) or stops (0) them.
// clang-format off
void cSubcpuDriver::StartScanSw() { send(OUT_SCAN_CONTROL, scan::D1_SWITCH, 0, scan::START); }
void cSubcpuDriver::StopScanSw() { send(OUT_SCAN_CONTROL, scan::D1_SWITCH, 0, scan::STOP); }
void cSubcpuDriver::StartScanLed() { send(OUT_SCAN_CONTROL, scan::D1_LED, 0, scan::START); }
void cSubcpuDriver::StopScanLed() { send(OUT_SCAN_CONTROL, scan::D1_LED, 0, scan::STOP); }
void cSubcpuDriver::StartScanEncoder() { send(OUT_SCAN_CONTROL, scan::D1_ENCODER, 0, scan::START); }
void cSubcpuDriver::StopScanEncoder() { send(OUT_SCAN_CONTROL, scan::D1_ENCODER, 0, scan::STOP); }
void cSubcpuDriver::StartScanAd() { send(OUT_SCAN_CONTROL, scan::D1_AD, 0, scan::START); }
void cSubcpuDriver::StopScanAd() { send(OUT_SCAN_CONTROL, scan::D1_AD, 0, scan::STOP); }
void cSubcpuDriver::StartScanGpio() { send(OUT_SCAN_CONTROL, scan::D1_GPIO, 0, scan::START); }
void cSubcpuDriver::StopScanGpio() { send(OUT_SCAN_CONTROL, scan::D1_GPIO, 0, scan::STOP); }
void cSubcpuDriver::StartSerialTx() { send(OUT_SCAN_CONTROL, scan::D1_SERIAL_TX, 0, scan::START); }
void cSubcpuDriver::StopSerialTx() { send(OUT_SCAN_CONTROL, scan::D1_SERIAL_TX, 0, scan::STOP); }
void cSubcpuDriver::StartScanKeyScan() { send(OUT_SCAN_CONTROL, scan::D1_KEY_SCAN, 0, scan::START); }
void cSubcpuDriver::StopScanKeyScan() { send(OUT_SCAN_CONTROL, scan::D1_KEY_SCAN, 0, scan::STOP); }
void cSubcpuDriver::StartAccelerometer() { send(OUT_SCAN_CONTROL, 0, scan::D2_ACCELEROMETER, scan::START); }
void cSubcpuDriver::StopAccelerometer() { send(OUT_SCAN_CONTROL, 0, scan::D2_ACCELEROMETER, scan::STOP); }
void cSubcpuDriver::StartValveMotor() { send(OUT_SCAN_CONTROL, 0, scan::D2_VALVE_MOTOR, scan::START); }
void cSubcpuDriver::StopValveMotor() { send(OUT_SCAN_CONTROL, 0, scan::D2_VALVE_MOTOR, scan::STOP); }
void cSubcpuDriver::StartScan() { send(OUT_SCAN_CONTROL, scan::D1_ALL_SCANS, scan::D2_START_ALL, scan::START); }
void cSubcpuDriver::StopScan() { send(OUT_SCAN_CONTROL, scan::D1_ALL_SCANS, scan::D2_STOP_ALL, scan::STOP); }
// clang-format on
