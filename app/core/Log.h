#pragma once

#include <functional>
#include <string>

#include "base/cLog.h"

namespace core {

// How the rooms say what they do, beside what they answer: the daemon writes it to its log; a
// program that runs them for one job of its own says it in its own words, or not at all.
using Log = std::function<void(cLog::eLogLevel, const std::string&)>;

}  // namespace core
