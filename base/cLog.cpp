#include "base/cLog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "base/cCurTime.h"
#include "base/cLogOutput.h"

namespace {

constexpr int kMessageBufferSize = 256;  // at most 255 characters of message text
// The message with its label, stamp and newlines: always room for all of them.
constexpr int kLineBufferSize = kMessageBufferSize + 64;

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

    char line[kLineBufferSize];
    const int length = formatLine(level, message, line, sizeof(line));
    if (length < 0) return;
    // One write a line, so that lines of two threads never mix.
    if (cLogOutput* output = out.load(); output != nullptr) {
        output->write(level, line, static_cast<size_t>(length));
        return;
    }
    fwrite(line, 1, static_cast<size_t>(length), stderr);
    fflush(stderr);
}

int cLog::formatLine(eLogLevel level, const char* message, char* line, size_t size) {
    if (!isValid(level) || size == 0) return -1;
    // The message is an argument, never a format, so a '%' in it prints as it reads.
    int length = 0;
    if (level == LOG_RAW) {
        length = snprintf(line, size, "%s\n", message);
    } else {
        char stamp[16] = "";
        if (message[0] == '@') snprintf(stamp, sizeof(stamp), "[%06d]", cCurTime::getCurrentTime());
        length = snprintf(line, size, "Vantorel: [%s]%s %s\n", kLabel[level], stamp, message);
    }
    if (length < 0) return -1;
    return static_cast<int>(std::min(static_cast<size_t>(length), size - 1));
}
