#pragma once

#include <string>

#include "serial/SubcpuBaudRate.h"
#include "serial/cSerialPort.h"

// How a program brings the link to the sub-CPU up, and the words it uses for why the link does
// not work. The service and the command-line toolbox share them, so that both name a fault the
// same way.
namespace panel {

constexpr _eSubcpuBaudRate kLineRate = SUBCPU_BAUD_115200;
// SCHED_FIFO priority of the receive thread.
constexpr int kReceivePriority = 5;
// How long a job that ends by itself waits for a line that another program holds, in
// milliseconds: longer than any switch query holds it (about 1.15 s with a silent sub-CPU),
// with room for a loaded board.
constexpr int kBoundedLineWaitMs = 3000;

// Why the port's last Open left no working line; empty when it did not fail.
std::string openFaultText(const cSerialPort& port);
// Why the receive thread did not start, from the error number of the failed start.
std::string receiveThreadFaultText(int error);
// The readiness handshake ran out of attempts.
std::string noAnswerText();

}  // namespace panel
