#pragma once

#include <array>
#include <cstddef>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <vector>

// The host's end of the simulated line, for tests that play the host themselves.
namespace testenv {

using Bytes = std::vector<unsigned char>;
using Packet = std::array<unsigned char, 4>;

// "B0 00 00 00"
std::string hex(const unsigned char* bytes, size_t count);
inline std::string hex(const Packet& packet) { return hex(packet.data(), packet.size()); }
inline std::string hex(const Bytes& bytes) { return hex(bytes.data(), bytes.size()); }

// The packets one after another, as one write puts them on the line.
Bytes bytesOf(std::initializer_list<Packet> packets);
// Whole packets of four bytes; a partial one at the end is left out.
std::vector<Packet> packetsOf(const Bytes& bytes);

// Reading from either end of a pseudo-terminal: exactly count bytes, or what arrived within
// timeoutMs.
Bytes receiveFrom(int fd, size_t count, int timeoutMs);
// Everything that arrives on fd until it has been quiet for quietMs.
Bytes drainFrom(int fd, int quietMs);

// The device opened as the product opens it, in raw mode.
class HostLine {
  public:
    // Quiet time after which drain() takes the line as done.
    static constexpr int kQuietMs = 150;

    HostLine() = default;
    ~HostLine() { close(); }
    HostLine(const HostLine&) = delete;
    HostLine& operator=(const HostLine&) = delete;

    ::testing::AssertionResult open(const std::string& path);
    void close();

    void send(const Bytes& bytes) const;
    void send(const Packet& packet) const { send(Bytes(packet.begin(), packet.end())); }
    // Exactly count bytes, or what arrived within timeoutMs.
    Bytes receive(size_t count, int timeoutMs = 5000) const {
        return receiveFrom(fd, count, timeoutMs);
    }
    Packet receivePacket(int timeoutMs = 5000) const;
    // Everything that arrives until the line has been quiet for quietMs.
    Bytes drain(int quietMs = kQuietMs) const { return drainFrom(fd, quietMs); }
    bool readable(int timeoutMs) const;

    int fd = -1;
};

}  // namespace testenv
