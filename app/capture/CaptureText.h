#pragma once

#include <string>

// Free text in a capture (a reason, a note, a header's value) stays on its line and never
// starts a comment: line ends, other control characters, '#' and '\' travel as \xHH.
namespace capture {

void appendEscaped(std::string& to, const std::string& text);
// The text as it was before appendEscaped; a '\' that starts no \xHH stays as it is.
std::string unescaped(const std::string& text);

// "2026-01-02T03:04:05.250000Z", the header's start; false when text is not of that form.
std::string utcText(const timespec& at);
bool parseUtc(const std::string& text, timespec& at);

}  // namespace capture
