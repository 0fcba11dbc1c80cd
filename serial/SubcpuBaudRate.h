#pragma once

// Line speeds of the link to the sub-CPU. The same index selects the host's termios speed
// (cSerialPort::baudRateCrossTable) and the rate code sent to the sub-CPU
// (cSubcpuDriver::baudRateCrossTable).
enum _eSubcpuBaudRate : int {
    SUBCPU_BAUD_1200 = 0,
    SUBCPU_BAUD_2400 = 1,
    SUBCPU_BAUD_4800 = 2,
    SUBCPU_BAUD_9600 = 3,
    SUBCPU_BAUD_19200 = 4,
    SUBCPU_BAUD_38400 = 5,
    SUBCPU_BAUD_57600 = 6,
    SUBCPU_BAUD_115200 = 7,
    SUBCPU_BAUD_230400 = 8,
    SUBCPU_BAUD_460800 = 9,
    SUBCPU_BAUD_576000 = 10,
    SUBCPU_BAUD_921600 = 11,
};

constexpr int kSubcpuBaudRateCount = 12;

constexpr bool isValidSubcpuBaudRate(int rate) { return rate >= 0 && rate < kSubcpuBaudRateCount; }
