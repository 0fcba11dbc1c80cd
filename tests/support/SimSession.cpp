/*
 * Starts the simulator before opening the host's end, because the path to open may be known only
 * once the simulator runs.
 */
#include "tests/support/SimSession.h"

#include <gtest/gtest.h>

#include "serial/cSerialPort.h"

namespace testenv {

void SimSession::start(const std::vector<std::string>& options) {
    ASSERT_EQ(sim.start(options), "");
    ASSERT_TRUE(host.open(sim.linked() ? cSerialPort::kDevicePath : sim.slave()));
}

std::string SimSession::ask(const Packet& request) {
    host.send(request);
    return hex(host.receivePacket());
}

}  // namespace testenv
