#pragma once

#include <cstdint>
#include <string>

#include "serial/SubcpuBaudRate.h"

// The UART to the sub-CPU, "/dev/ttymxc2" unless another path is set: 8N1, non-canonical, no echo,
// no signal characters, no XON/XOFF, no CR translation, no output processing. Plain byte reads and
// writes; no buffer, no framing. One thread may read while another writes.
//
// Open takes an exclusive flock(2) on the device, as other serial programs do, so that two
// programs never share the line: each would take the other's packets. The lock goes with the
// descriptor, at Close or at the end of the process.
class cSerialPort {
  public:
    static constexpr const char* kDevicePath = "/dev/ttymxc2";

    // Why the last Open left no working line.
    enum eOpenFault : int {
        OPEN_FAULT_NONE = 0,
        OPEN_FAULT_CANNOT_OPEN,     // open(2) failed, or the lock could not be taken at all
        OPEN_FAULT_NOT_A_TERMINAL,  // opened, but the terminal settings do not apply (Open is true)
        OPEN_FAULT_LINE_TAKEN,      // another open descriptor holds the lock
        OPEN_FAULT_SETTINGS,        // opened, but the blocking mode or a terminal setting
                                    // could not be applied (Open is true)
    };

    // termios speed codes, indexed by _eSubcpuBaudRate.
    static uint32_t baudRateCrossTable[kSubcpuBaudRateCount];

    cSerialPort() = default;
    // Does not close the device: the owner decides when the descriptor goes.
    virtual ~cSerialPort() = default;

    cSerialPort(const cSerialPort&) = delete;
    cSerialPort& operator=(const cSerialPort&) = delete;

    // The device the next Open opens; kDevicePath until set.
    void setDevicePath(const std::string& path) { devicePath = path; }
    const std::string& getDevicePath() const { return devicePath; }

    // How long Open waits for a line that another program holds: 0 not at all (the default),
    // more than 0 at most that many milliseconds, less than 0 until it is free.
    void setLockWaitMs(int milliseconds) { lockWaitMs = milliseconds; }
    int getLockWaitMs() const { return lockWaitMs; }

    // Opens the device (closing a descriptor held before), locks it and configures it. True
    // when the device opened and was locked, even if a configuration call failed; false for
    // an unknown rate, and when the lock was not obtained (the descriptor is closed again).
    // A failed configuration call (fcntl, tcgetattr, tcsetattr) is not ignored: the first
    // one is the open fault, OPEN_FAULT_NOT_A_TERMINAL or OPEN_FAULT_SETTINGS, so that the
    // caller can refuse a line that is not in the mode it asked for.
    bool Open(bool blocking, _eSubcpuBaudRate rate);
    // What went wrong in the last Open, and the errno value of that step (0 for none).
    eOpenFault getOpenFault() const { return openFault; }
    int getOpenErrno() const { return openErrno; }
    // Bytes read (0 at end of file), or -1. Waits until at least one byte is there, also on
    // a non-blocking port, unless a read wait is set.
    int Read(unsigned char* buffer, int size) { return Read(buffer, size, -1); }
    // The same, but on a non-blocking port waiting at most maxWaitMs too (less than 0: only
    // the read wait bounds it).
    int Read(unsigned char* buffer, int size, int maxWaitMs);
    // Whether the last Read returned 0 because its wait passed on a quiet line, not because
    // of an end of file: the reader may turn again at once.
    bool ReadTimedOut() const { return readTimedOut; }
    // How long Read waits on a non-blocking port for a first byte before it returns 0: less
    // than 0 for ever (the default). A reader that must show that it still runs (a watchdog's
    // heartbeat) turns even on a quiet line.
    void setReadWaitMs(int milliseconds) { readWaitMs = milliseconds; }
    // Switches an open port between blocking and non-blocking reads and writes; false when
    // the port is not open or the mode could not be set.
    bool SetBlocking(bool blocking);
    // The open descriptor, for a caller that polls it (write readiness); -1 when not open.
    int descriptor() const { return isOpen() ? fd : -1; }
    // Whether the device has hung up (poll(2) reports a hang-up or an error): tells an end
    // of file from a read that timed out on a line set to VMIN 0. Does not wait.
    bool HungUp() const;
    // One write call: bytes written, or -1. Short counts are the caller's business.
    int Write(unsigned char* buffer, int count);
    // The result of close, or the stored descriptor when not open.
    int Close();
    // True when the port is open and the new speed was applied; false also when the present
    // settings could not be read (nothing is changed then) or the new ones not applied.
    bool SetBaudRate(_eSubcpuBaudRate rate);
    // Only a descriptor above 0 counts as open.
    bool isOpen() const { return fd > 0; }

  private:
    bool lock();
    void setFault(eOpenFault fault, int error);

    std::string devicePath = kDevicePath;
    int fd = -1;
    int lockWaitMs = 0;
    int readWaitMs = -1;
    // Reader's state. The last read on a non-blocking port emptied the device, so the next one
    // waits for bytes first instead of asking for them in vain.
    bool drained = false;
    bool nonBlocking = false;
    bool readTimedOut = false;
    eOpenFault openFault = OPEN_FAULT_NONE;
    int openErrno = 0;
};
