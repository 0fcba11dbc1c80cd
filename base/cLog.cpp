#include "base/cLog.h"

#include <cstdarg>
#include <cstdio>

#include "base/cCurTime.h"

namespace {

constexpr int kMessageBufferSize = 256;  // at most 255 characters of message text

const char* const kLabel[] = {"", "INFO", "WARNING", "ERROR"};

}  // namespace

cLog* cLog::getInstance() {
    static cLog instance;
    return &instance;
}

cLog::cLog() {
    disableAllLogLevel();
    // Fixes the base of the millisecond stamps at the moment the logger is created.
    cCurTime::getCurrentTime();
}

void cLog::enableAllLogLevel() {
    for (auto& flag : levelEnable) flag = true;
}

void cLog::disableAllLogLevel() {
    for (auto& flag : levelEnable) flag = false;
}

void cLog::setLogLevelEnable(eLogLevel level, bool enable) {
    if (isValid(level)) levelEnable[level] = enable;
}

void cLog::setLogLevel(eLogLevel level) {
    for (int i = 0; i < kLevels; ++i) levelEnable[i] = static_cast<int>(level) >= i;
}

bool cLog::isLogLevelEnable(eLogLevel level) const { return isValid(level) && levelEnable[level]; }

void cLog::log(eLogLevel level, const char* format, ...) {
    if (!isLogLevelEnable(level)) return;

    char message[kMessageBufferSize];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);

    // The message is an argument, never a format, so a '%' in it prints as it reads.
    if (level == LOG_RAW) {
        fprintf(stderr, "%s\n", message);
    } else {
        char stamp[16] = "";
        if (message[0] == '@') snprintf(stamp, sizeof(stamp), "[%06d]", cCurTime::getCurrentTime());
        fprintf(stderr, "Vantorel: [%s]%s %s\n", kLabel[level], stamp, message);
    }
    fflush(stderr);
}
