#include "app/capture/CaptureText.h"

#include <cstdio>
#include <ctime>

namespace capture {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool needsEscape(unsigned char c) { return c < 0x20 || c == 0x7F || c == '#' || c == '\\'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Digits only, exactly count of them, from text[at]; their value.
bool digits(const std::string& text, size_t at, size_t count, long& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

void appendEscaped(std::string& to, const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (!needsEscape(byte)) {
            to += c;
            continue;
        }
        to += "\\x";
        to += kHexDigits[byte >> 4];
        to += kHexDigits[byte & 0x0F];
    }
}

std::string unescaped(const std::string& text) {
    std::string plain;
    plain.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            hexValue(text[i + 2]) >= 0 && hexValue(text[i + 3]) >= 0) {
            plain += static_cast<char>(hexValue(text[i + 2]) << 4 | hexValue(text[i + 3]));
            i += 3;
            continue;
        }
        plain += text[i];
    }
    return plain;
}

std::string utcText(const timespec& at) {
    tm utc{};
    gmtime_r(&at.tv_sec, &utc);
    char text[96];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  at.tv_nsec / 1000);
    return text;
}

bool parseUtc(const std::string& text, timespec& at) {
    // YYYY-MM-DDTHH:MM:SS[.ffffff]Z, fields at fixed places.
    long year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micros = 0;
    if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
        !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
        text[10] != 'T' || !digits(text, 11, 2, hour) || text[13] != ':' ||
        !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second))
        return false;
    size_t at19 = 19;
    if (text[at19] == '.') {
        const size_t end = text.find_first_not_of("0123456789", at19 + 1);
        const size_t count = (end == std::string::npos ? text.size() : end) - (at19 + 1);
        if (count < 1 || count > 6 || !digits(text, at19 + 1, count, micros)) return false;
        for (size_t i = count; i < 6; ++i) micros *= 10;
        at19 += 1 + count;
    }
    if (at19 + 1 != text.size() || text[at19] != 'Z') return false;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    tm utc{};
    utc.tm_year = static_cast<int>(year - 1900);
    utc.tm_mon = static_cast<int>(month - 1);
    utc.tm_mday = static_cast<int>(day);
    utc.tm_hour = static_cast<int>(hour);
    utc.tm_min = static_cast<int>(minute);
    utc.tm_sec = static_cast<int>(second);
    const time_t seconds = timegm(&utc);
    if (seconds == static_cast<time_t>(-1)) return false;
    at = {seconds, micros * 1000};
    return true;
}

}  // namespace capture
