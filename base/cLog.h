#pragma once

#include <atomic>
#include <cstddef>

class cLogOutput;

// The diagnostic logger: one line per call on standard error, four levels switched on and
// off one by one, an optional millisecond stamp for messages that start with '@'.
class cLog {
  public:
    // Any int may be carried: setLogLevel(-1) switches everything off, setLogLevel(7) on.
    enum eLogLevel : int {
        LOG_RAW = 0,  // the message alone, no prefix
        LOG_INFO = 1,
        LOG_WARNING = 2,
        LOG_ERROR = 3,
    };

    static cLog* getInstance();

    cLog();
    virtual ~cLog() = default;

    cLog(const cLog&) = delete;
    cLog& operator=(const cLog&) = delete;

    void enableAllLogLevel();
    void disableAllLogLevel();
    void setLogLevelEnable(eLogLevel level, bool enable);
    // Switches on exactly the levels 0..level.
    void setLogLevel(eLogLevel level);
    bool isLogLevelEnable(eLogLevel level) const;

    void log(eLogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // A message as log() writes it at that level: the label, a stamp for a message that starts
    // with '@', the newline. The length (the line is cut to fit size), or -1.
    static int formatLine(eLogLevel level, const char* message, char* line, size_t size);

    // Lines go to output (not owned) instead of standard error; nullptr, the default, puts
    // standard error back. The daemon sets it, so that its loop never waits on a write; the
    // tool and the toolbox keep their plain blocking standard error. Whoever sets it takes
    // it away again before the output goes.
    void setOutput(cLogOutput* output) { out = output; }

  private:
    static constexpr int kLevels = 4;
    static bool isValid(eLogLevel level) { return level >= 0 && level < kLevels; }

    // Flags may be flipped on one thread while another logs.
    std::atomic<bool> levelEnable[kLevels];
    std::atomic<cLogOutput*> out{nullptr};
};
