#pragma once

#include <cerrno>
#include <cstdlib>
#include <string>

// Numbers on every command line here (the programs, the development tools) and in the
// simulator's commands and scenarios, read the same way everywhere: whole numbers in decimal
// or in hexadecimal after 0x, durations in decimal with an optional fraction. Nothing else: no
// blanks, no plus sign, no octal, no exponent, so that a typo is refused rather than read as
// some other number.
namespace cli {

// A whole number: decimal, or hexadecimal after 0x or 0X; a leading minus sign only where
// allowNegative. False when text is not one, or does not fit in 64 bits.
inline bool parseInteger(const std::string& text, bool allowNegative, unsigned long long& magnitude,
                         bool& negative) {
    size_t at = 0;
    negative = allowNegative && !text.empty() && text[0] == '-';
    if (negative) at = 1;
    int base = 10;
    const char* digits = "0123456789";
    if (text.compare(at, 2, "0x") == 0 || text.compare(at, 2, "0X") == 0) {
        at += 2;
        base = 16;
        digits = "0123456789abcdefABCDEF";
    }
    if (at >= text.size() || text.find_first_not_of(digits, at) != std::string::npos) return false;
    errno = 0;
    magnitude = std::strtoull(text.c_str() + at, nullptr, base);
    return errno == 0;
}

// A whole number from 0 to max, as parseInteger reads it.
inline bool parseUnsigned(const std::string& text, unsigned long long max,
                          unsigned long long& value) {
    bool negative = false;
    return parseInteger(text, false, value, negative) && value <= max;
}

// A whole number from min to max (both at least 0), as parseInteger reads it.
inline bool parseInRange(const std::string& text, unsigned long long min, unsigned long long max,
                         unsigned long long& value) {
    unsigned long long read = 0;
    if (!parseUnsigned(text, max, read) || read < min) return false;
    value = read;
    return true;
}

// A duration in the unit it is written in, as a count of 1/perUnit of that unit (perUnit a
// power of ten: 1000 for microseconds in a text in milliseconds). "12", "1.5", ".5" and "1."
// are all read, digits beyond that resolution are dropped, and a whole number may be in
// hexadecimal too. False when text is none of these or scaled would exceed max.
inline bool parseDuration(const std::string& text, unsigned long long perUnit,
                          unsigned long long max, unsigned long long& scaled) {
    unsigned long long whole = 0;
    if (parseUnsigned(text, max / perUnit, whole)) {
        scaled = whole * perUnit;
        return true;
    }
    const size_t point = text.find('.');
    if (point == std::string::npos || text.size() == 1) return false;
    const std::string wholeText = text.substr(0, point);
    const std::string fraction = text.substr(point + 1);
    const char* decimal = "0123456789";
    if (wholeText.find_first_not_of(decimal) != std::string::npos ||
        fraction.find_first_not_of(decimal) != std::string::npos)
        return false;
    if (!wholeText.empty() && !parseUnsigned(wholeText, max / perUnit, whole)) return false;
    unsigned long long part = 0;
    unsigned long long place = perUnit;
    for (const char digit : fraction) {
        place /= 10;
        part += static_cast<unsigned long long>(digit - '0') * place;
    }
    scaled = whole * perUnit + part;
    return scaled <= max;
}

}  // namespace cli
