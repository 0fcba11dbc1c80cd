#include "app/paneld/cClient.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

cClient::cClient(int number, int fd, const Peer& peer, long long nowMs)
    : clientNumber(number), socketFd(fd), peerInfo(peer), lastLine(nowMs) {}

cClient::~cClient() { close(socketFd); }

cClient::eInput cClient::readInput() {
    char buffer[kMaxLineBytes];
    for (;;) {
        // Never more than one line's bound beyond the lines already there.
        const size_t room = kMaxLineBytes - std::min(input.size(), kMaxLineBytes);
        if (room == 0) return INPUT_OPEN;
        const ssize_t got = recv(socketFd, buffer, room, MSG_DONTWAIT);
        if (got > 0) {
            input.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        ended = true;
        return INPUT_ENDED;
    }
    return INPUT_OPEN;
}

bool cClient::lineTooLong() const {
    // Never more than the bound is read ahead, so a line end beyond it cannot be there.
    return input.size() >= kMaxLineBytes && input.find('\n') == std::string::npos;
}

void cClient::closeWhenWritten(long long nowMs) {
    if (isClosing) return;
    isClosing = true;
    closeByMs = nowMs + kLingerMs;
}

bool cClient::nextLine(std::string& line, long long nowMs) {
    const size_t end = input.find('\n');
    if (end == std::string::npos) return false;
    line.assign(input, 0, end);
    input.erase(0, end + 1);
    lastLine = nowMs;
    return true;
}

void cClient::send(const std::string& line) {
    if (isClosing || broken) return;
    // Lines pile up within one turn of the loop (a burst of packets); what the socket takes
    // now is no loss.
    if (output.size() >= kMaxQueuedLines || queuedBytes + line.size() > kMaxQueuedBytes) writeOut();
    if (output.size() < kMaxQueuedLines && queuedBytes + line.size() <= kMaxQueuedBytes) {
        output.push_back(line);
        queuedBytes += line.size();
        return;
    }
    // The lines not yet begun are lost with this one; the one half written is finished, so
    // that the notice starts a line of its own.
    const size_t lost = output.size() - (written > 0 ? 1 : 0) + 1;
    output.resize(written > 0 ? 1 : 0);
    queuedBytes = output.empty() ? 0 : output.front().size();
    closeWith("{\"class\":\"overflow\",\"lost\":" + std::to_string(lost) + "}\n", 0);
    // The linger starts at the next flush, which knows the time.
    closeByMs = -1;
}

void cClient::sendLast(const std::string& line, long long nowMs) {
    if (isClosing || broken) return;
    closeWith(line, nowMs);
}

void cClient::closeWith(const std::string& line, long long nowMs) {
    output.push_back(line);
    queuedBytes += line.size();
    isClosing = true;
    closeByMs = nowMs + kLingerMs;
}

bool cClient::flush(long long nowMs) {
    if (closeByMs < 0) closeByMs = nowMs + kLingerMs;
    return writeOut();
}

bool cClient::writeOut() {
    while (!output.empty() && !broken) {
        // The lines a burst of events queued go out in one call.
        iovec pieces[kLinesPerWrite];
        int count = 0;
        for (auto it = output.begin(); it != output.end() && count < kLinesPerWrite; ++it) {
            const size_t skip = count == 0 ? written : 0;
            pieces[count++] = {const_cast<char*>(it->data()) + skip, it->size() - skip};
        }
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = static_cast<size_t>(count);
        const ssize_t sent = sendmsg(socketFd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return true;  // EWOULDBLOCK is the same on Linux
            broken = true;
            return false;
        }
        retire(static_cast<size_t>(sent));
    }
    return !broken;
}

void cClient::retire(size_t sent) {
    while (!output.empty() && (sent > 0 || written == output.front().size())) {
        const size_t rest = output.front().size() - written;
        if (sent < rest) {
            written += sent;
            return;
        }
        sent -= rest;
        queuedBytes -= output.front().size();
        output.pop_front();
        written = 0;
    }
}

bool cClient::finished(long long nowMs) const {
    if (broken) return true;
    if (!isClosing) return false;
    return output.empty() || (closeByMs >= 0 && nowMs >= closeByMs);
}
