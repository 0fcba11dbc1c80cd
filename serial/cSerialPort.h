#pragma once

#include <cstdint>

#include "serial/SubcpuBaudRate.h"

// The UART to the sub-CPU, "/dev/ttymxc2": 8N1, non-canonical, no echo, no signal
// characters, no XON/XOFF, no CR translation, no output processing. Plain byte reads and
// writes; no buffer, no framing, no lock. One thread may read while another writes.
class cSerialPort {
  public:
    static constexpr const char* kDevicePath = "/dev/ttymxc2";

    // termios speed codes, indexed by _eSubcpuBaudRate.
    static uint32_t baudRateCrossTable[kSubcpuBaudRateCount];

    cSerialPort() = default;
    // Does not close the device: the owner decides when the descriptor goes.
    virtual ~cSerialPort() = default;

    cSerialPort(const cSerialPort&) = delete;
    cSerialPort& operator=(const cSerialPort&) = delete;

    // Opens the device (closing a descriptor held before) and configures it. True when the
    // device opened, even if a configuration call failed; false for an unknown rate.
    bool Open(bool blocking, _eSubcpuBaudRate rate);
    // Bytes read (0 at end of file), or -1. Waits until at least one byte is there, also on
    // a non-blocking port.
    int Read(unsigned char* buffer, int size);
    // One write call: bytes written, or -1. Short counts are the caller's business.
    int Write(unsigned char* buffer, int count);
    // The result of close, or the stored descriptor when not open.
    int Close();
    bool SetBaudRate(_eSubcpuBaudRate rate);
    // Only a descriptor above 0 counts as open.
    bool isOpen() const { return fd > 0; }

  private:
    int fd = -1;
};
