#include "tests/support/HostLine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "tests/support/TestEnv.h"

namespace testenv {

std::string hex(const unsigned char* bytes, size_t count) {
    std::string text;
    char field[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(field, sizeof(field), i ? " %02X" : "%02X", bytes[i]);
        text += field;
    }
    return text;
}

::testing::AssertionResult HostLine::open(const std::string& path) {
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return ::testing::AssertionFailure() << path << ": " << std::strerror(errno);
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    cfsetspeed(&tio, B115200);
    if (tcsetattr(fd, TCSANOW, &tio) != 0)
        return ::testing::AssertionFailure() << "tcsetattr: " << std::strerror(errno);
    return ::testing::AssertionSuccess();
}

void HostLine::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void HostLine::send(const Bytes& bytes) const {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

Bytes HostLine::receive(size_t count, int timeoutMs) const {
    Bytes bytes;
    const auto start = Clock::now();
    while (bytes.size() < count) {
        const int left = timeoutMs - static_cast<int>(msSince(start));
        if (left <= 0 || !readable(left)) break;
        unsigned char buffer[4096];
        ssize_t n = read(fd, buffer, std::min(sizeof(buffer), count - bytes.size()));
        if (n <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

Packet HostLine::receivePacket(int timeoutMs) const {
    Bytes bytes = receive(4, timeoutMs);
    Packet packet{};
    std::copy(bytes.begin(), bytes.end(), packet.begin());
    return packet;
}

Bytes HostLine::drain(int quietMs) const {
    Bytes bytes;
    unsigned char buffer[4096];
    ssize_t n = 0;
    while (readable(quietMs) && (n = read(fd, buffer, sizeof(buffer))) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    return bytes;
}

bool HostLine::readable(int timeoutMs) const {
    pollfd waitFor{fd, POLLIN, 0};
    return poll(&waitFor, 1, timeoutMs) > 0;
}

}  // namespace testenv
