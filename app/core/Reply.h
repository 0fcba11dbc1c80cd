#pragma once

#include <functional>

#include "app/protocol/Result.h"

namespace core {

// Told a request's result once, on the loop: at once, or later for a request that waits (a
// query, a change whose packets wait for the line, wait-poweroff).
using Reply = std::function<void(const protocol::Result&)>;

}  // namespace core
