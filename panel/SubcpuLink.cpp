/*
 * Turns what a failed bring-up leaves behind, a port's fault and errno or a thread's start error,
 * into one-line texts that cSubcpuLink hands to its plan's callbacks.
 */
#include "panel/SubcpuLink.h"

#include <cstring>

#include "subcpu/cSubcpuDriver.h"

namespace panel {

std::string openFaultText(const cSerialPort& port) {
    const std::string& device = port.getDevicePath();
    // Copied into a string at once, since a later strerror call may overwrite its buffer.
    const std::string error = std::strerror(port.getOpenErrno());
    switch (port.getOpenFault()) {
        case cSerialPort::OPEN_FAULT_NONE:
            return {};
        case cSerialPort::OPEN_FAULT_CANNOT_OPEN:
            return "cannot open " + device + ": " + error;
        case cSerialPort::OPEN_FAULT_NOT_A_TERMINAL:
            return device + " is not a terminal: " + error;
        case cSerialPort::OPEN_FAULT_LINE_TAKEN:
            return device + " is in use by another program";
    }
    // Reached only by a value without a case; openLine would take the empty text for a working
    // line.
    return {};
}

std::string receiveThreadFaultText(int error) {
    return std::string("cannot start the receive thread: ") + std::strerror(error) +
           " (real-time scheduling needs root, CAP_SYS_NICE or RLIMIT_RTPRIO >= " +
           std::to_string(kReceivePriority) + ")";
}

std::string noAnswerText() {
    return "no answer from the sub-CPU to " + std::to_string(cSubcpuDriver::kReadyAttempts) +
           " version requests";
}

}  // namespace panel
