#pragma once

#include <string>

#include "sim/SimProtocol.h"

namespace sim {

// Names a packet's message and its fields for the log (--decode), e.g.
// "switch request row 1 column 3". Every code has a text; codes a side does not know say so.
std::string describeFromHost(const Packet& packet);
std::string describeToHost(const Packet& packet);

}  // namespace sim
