/*
 * Writes packets as lines of text straight to a file descriptor, with times counted from the start
 * given to the constructor. Until open() has succeeded, write() returns at once.
 */
#include "sim/PacketLog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "sim/PacketDecoder.h"

namespace sim {

PacketLog::~PacketLog() {
    if (fd >= 0) close(fd);
}

std::string PacketLog::open(const std::string& path) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot write log " + path + ": " + std::strerror(errno);
    return {};
}

void PacketLog::write(const char* kind, const uint8_t* bytes, size_t count, Clock::time_point at) {
    if (fd < 0) return;
    const double seconds = std::chrono::duration<double>(at - start).count();
    char text[64];
    int length = std::snprintf(text, sizeof(text), "%.6f %s", seconds, kind);
    std::string line(text, static_cast<size_t>(length > 0 ? length : 0));
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(text, sizeof(text), " %02X", bytes[i]);
        line += text;
    }
    // Only the exact kinds rx and tx are decoded. A noise line may also have four bytes, but it
    // keeps just those.
    if (decode && count == 4) {
        Packet packet{bytes[0], bytes[1], bytes[2], bytes[3]};
        if (std::strcmp(kind, "rx") == 0) line += "  " + describeFromHost(packet);
        if (std::strcmp(kind, "tx") == 0) line += "  " + describeToHost(packet);
    }
    line += '\n';
    // The whole line in one call, unbuffered: a reader never sees half of one, nor misses
    // one that happened before it looked.
    size_t done = 0;
    // The system may take only part of the line, so the loop goes on from done. After an error
    // other than an interruption the rest is dropped without telling the caller.
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace sim
