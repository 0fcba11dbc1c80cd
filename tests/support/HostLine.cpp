/*
 * Reads and writes raw bytes on a terminal line and converts between byte runs, four-byte packets
 * and hex text. The free functions work on any descriptor and bound their waits with poll, so a
 * silent peer ends a read instead of hanging the test. The class owns one descriptor, which open()
 * has to set before anything is sent or received.
 */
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
    // Room for a blank, two hex digits and the terminating null.
    char field[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(field, sizeof(field), i ? " %02X" : "%02X", bytes[i]);
        text += field;
    }
    return text;
}

Bytes bytesOf(std::initializer_list<Packet> packets) {
    Bytes bytes;
    for (const Packet& packet : packets) bytes.insert(bytes.end(), packet.begin(), packet.end());
    return bytes;
}

std::vector<Packet> packetsOf(const Bytes& bytes) {
    // The division drops a partial packet: 10 bytes give 2 packets.
    std::vector<Packet> packets(bytes.size() / 4);
    for (size_t i = 0; i < packets.size(); ++i) std::memcpy(packets[i].data(), &bytes[4 * i], 4);
    return packets;
}

Bytes receiveFrom(int fd, size_t count, int timeoutMs) {
    Bytes bytes;
    const auto start = Clock::now();
    while (bytes.size() < count) {
        // The time left is worked out anew on each pass, so bytes that trickle in cannot stretch
        // the total wait.
        const int left = timeoutMs - static_cast<int>(msSince(start));
        pollfd waitFor{fd, POLLIN, 0};
        if (left <= 0 || poll(&waitFor, 1, left) <= 0) break;
        unsigned char buffer[4096];
        // Never asks for more than is still missing, so later bytes stay on the line for the next
        // read.
        const ssize_t n = read(fd, buffer, std::min(sizeof(buffer), count - bytes.size()));
        if (n <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

Bytes drainFrom(int fd, int quietMs) {
    Bytes bytes;
    unsigned char buffer[4096];
    ssize_t n = 0;
    pollfd waitFor{fd, POLLIN, 0};
    // Each chunk that arrives starts the quiet time afresh.
    while (poll(&waitFor, 1, quietMs) > 0 && (n = read(fd, buffer, sizeof(buffer))) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    return bytes;
}

::testing::AssertionResult HostLine::open(const std::string& path) {
    // O_NOCTTY keeps the line from becoming the test's controlling terminal.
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
    // ASSERT_EQ returns from the function when it fails, which compiles only in one that returns
    // void.
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

Packet HostLine::receivePacket(int timeoutMs) const {
    Bytes bytes = receive(4, timeoutMs);
    // Starts as zeros, so after a timeout the bytes that did not come read as 00.
    Packet packet{};
    std::copy(bytes.begin(), bytes.end(), packet.begin());
    return packet;
}

bool HostLine::readable(int timeoutMs) const {
    pollfd waitFor{fd, POLLIN, 0};
    return poll(&waitFor, 1, timeoutMs) > 0;
}

}  // namespace testenv
