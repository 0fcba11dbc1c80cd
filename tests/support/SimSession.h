#pragma once

#include <string>
#include <vector>

#include "tests/support/HostLine.h"
#include "tests/support/SimulatedSubcpu.h"

namespace testenv {

// The simulated sub-CPU with the test as the host on its line.
class SimSession {
  public:
    // Starts the simulator and opens the host's end: at the device path, or at the
    // pseudo-terminal itself after sim.withoutLink(). Fails the test (fatally) where it cannot.
    void start(const std::vector<std::string>& options = {});
    // The reply the host gets to one request.
    std::string ask(const Packet& request);

    SimulatedSubcpu sim;
    HostLine host;
};

}  // namespace testenv
