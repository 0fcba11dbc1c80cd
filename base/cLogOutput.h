#pragma once

#include <cstddef>

#include "base/cLog.h"

// Where cLog's lines go in place of its own blocking standard error: the daemon's bounded,
// non-blocking writer. Called on whichever thread logs, with one whole line (its newline
// included) at a time.
class cLogOutput {
  public:
    virtual ~cLogOutput() = default;
    virtual void write(cLog::eLogLevel level, const char* line, size_t length) = 0;
};
