/*
 * Collects the bytes of successive reads in partial and hands out a line at each newline, so a
 * command split over two reads still comes out as one.
 */
#include "sim/LineReader.h"

#include <cerrno>
#include <unistd.h>

namespace sim {

bool LineReader::readFrom(int fd, std::vector<Line>& lines) {
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
        if (!partial.empty() || overlong) finishLine(lines);
        return false;
    }
    append(buffer, static_cast<size_t>(n), lines);
    return true;
}

void LineReader::append(const char* bytes, size_t count, std::vector<Line>& lines) {
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] == '\n') {
            finishLine(lines);
        } else if (partial.size() < kMaxLine) {
            partial += bytes[i];
        } else {
            // The flag lasts until the line end, where finishLine() hands out empty text instead
            // of the part kept.
            overlong = true;
        }
    }
}

void LineReader::finishLine(std::vector<Line>& lines) {
    if (!partial.empty() && partial.back() == '\r') partial.pop_back();
    lines.push_back({overlong ? std::string() : partial, overlong});
    partial.clear();
    overlong = false;
}

}  // namespace sim
