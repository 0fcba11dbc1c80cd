#include "tools/sim/SimLoop.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr size_t kReadChunk = 4096;
// Beyond this many bytes already written, the front of the output buffer is given back.
constexpr size_t kCompactAfter = 64 * 1024;

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

SimLoop::SimLoop(const SimOptions& settings)
    : options(settings), start(Clock::now()), log(start), simulator(options, *this, start) {}

std::string SimLoop::setUp() {
    std::string error = signals.setUp();
    if (error.empty() && !options.logPath.empty()) error = log.open(options.logPath);
    if (error.empty()) error = pty.open();
    if (!error.empty()) return error;
    // Never block the loop on a host that doesn't read: its bytes wait in output.
    int flags = fcntl(pty.master(), F_GETFL);
    if (flags < 0 || fcntl(pty.master(), F_SETFL, flags | O_NONBLOCK) != 0)
        return systemError("fcntl on the pty master");
    // Without a slave held open the master would see a hang-up between host sessions, and
    // the line would echo what we send until the host sets raw mode.
    error = pty.holdSlaveRaw();
    if (error.empty() && !options.linkPath.empty()) error = pty.linkAt(options.linkPath);
    return error;
}

int SimLoop::run() {
    while (!quitting) {
        simulator.tick(Clock::now(), backlogged());
        flushOutput();
        if (quitting) break;
        pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {pty.master(), POLLIN, 0}};
        if (backlogged()) fds[1].events |= POLLOUT;
        const nfds_t count = lineOpen() ? 2 : 1;
        const int ready = poll(fds, count, pollTimeoutMs());
        if (ready < 0 && errno != EINTR) fail(systemError("poll"));
        if (ready <= 0) continue;
        if (fds[0].revents != 0) break;  // SIGTERM or SIGINT
        if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) readHost();
        // POLLOUT needs nothing here: the next round starts by writing.
    }
    return exitStatus;
}

int SimLoop::pollTimeoutMs() const {
    auto deadline = simulator.nextDeadline(backlogged());
    if (!deadline) return -1;
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up: waking a little early would only mean another round with nothing due.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void SimLoop::readHost() {
    uint8_t buffer[kReadChunk];
    ssize_t n = read(pty.master(), buffer, sizeof(buffer));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        // Only when no slave is open; we hold one, so something is badly wrong.
        fail(n == 0 ? std::string("pty master: end of file") : systemError("reading pty master"));
        return;
    }
    const auto now = Clock::now();
    Packet packet;
    for (ssize_t i = 0; i < n && lineOpen(); ++i) {
        if (!framer.push(buffer[i], packet)) continue;
        log.write("rx", packet.data(), packet.size());
        simulator.receive(packet, now);
    }
}

void SimLoop::flushOutput() {
    while (lineOpen() && backlogged()) {
        ssize_t n = write(pty.master(), output.data() + sent, output.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
            fail(systemError("writing pty master"));
            return;
        }
        sent += static_cast<size_t>(n);
    }
    if (!backlogged()) {
        output.clear();
        sent = 0;
    } else if (sent > kCompactAfter) {
        output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(sent));
        sent = 0;
    }
}

void SimLoop::send(const std::vector<uint8_t>& noise, const Packet& packet) {
    if (!lineOpen()) return;
    if (!noise.empty()) log.write("noise", noise.data(), noise.size());
    log.write("tx", packet.data(), packet.size());
    output.insert(output.end(), noise.begin(), noise.end());
    output.insert(output.end(), packet.begin(), packet.end());
}

void SimLoop::hangUp() {
    log.write("hangup", nullptr, 0);
    pty.hangUp();
    // Nobody can read them any more.
    output.clear();
    sent = 0;
    framer.reset();
}

void SimLoop::fail(const std::string& what) {
    std::fprintf(stderr, "vantorel-subcpu-sim: %s\n", what.c_str());
    exitStatus = 1;
    quitting = true;
}

}  // namespace sim
