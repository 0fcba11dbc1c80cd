#include "base/cLogWriter.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <utility>

namespace {

// syslog's priorities, whose macros <syslog.h> would name as cLog names its levels.
constexpr int kPriorityError = 3;
constexpr int kPriorityWarning = 4;
constexpr int kPriorityInfo = 6;

int priorityOf(cLog::eLogLevel level) {
    switch (level) {
        case cLog::LOG_ERROR:
            return kPriorityError;
        case cLog::LOG_WARNING:
            return kPriorityWarning;
        default:
            return kPriorityInfo;
    }
}

long long monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

cLogWriter::cLogWriter(const Target& t, size_t boundBytes) : target(t), bound(boundBytes) {
    wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

cLogWriter::~cLogWriter() {
    if (wake >= 0) close(wake);
    if (target.owned && target.fd >= 0) close(target.fd);
}

void cLogWriter::write(cLog::eLogLevel level, const char* line, size_t length) {
    std::string text;
    if (target.priorities) text = "<" + std::to_string(priorityOf(level)) + ">";
    text.append(line, length);
    std::lock_guard<std::mutex> held(lock);
    // Never before the lines that wait: behind them within the bound, or lost.
    if (!lines.empty() && queuedBytes + text.size() > bound) {
        ++lost;
        return;
    }
    // The lines lost before this one are said in their place, before it.
    sayLost();
    if (lines.empty()) {
        offer(std::move(text));
    } else {
        enqueue(std::move(text));
    }
}

void cLogWriter::offer(std::string text) {
    const ssize_t written = put(text.data(), text.size());
    if (written < 0) {
        ++lost;
        return;
    }
    if (static_cast<size_t>(written) == text.size()) return;
    enqueue(std::move(text));
    headWritten = static_cast<size_t>(written);
}

void cLogWriter::enqueue(std::string text) {
    const bool wasEmpty = lines.empty();
    queuedBytes += text.size();
    lines.push_back(std::move(text));
    if (wasEmpty && wake >= 0) {
        const uint64_t one = 1;
        // A full counter already wakes the loop.
        if (::write(wake, &one, sizeof(one)) < 0) {
        }
    }
}

void cLogWriter::sayLost() {
    if (lost == 0) return;
    char message[128];
    snprintf(message, sizeof(message), "%llu log line%s lost while the log could not be written",
             lost, lost == 1 ? "" : "s");
    char line[192];
    const int length = cLog::formatLine(cLog::LOG_WARNING, message, line, sizeof(line));
    if (length < 0) return;
    std::string text;
    if (target.priorities) text = "<" + std::to_string(kPriorityWarning) + ">";
    text.append(line, static_cast<size_t>(length));
    const unsigned long long counted = lost;
    lost = 0;
    // Queued beyond the bound if need be: the queue then holds at most one such line more.
    if (!lines.empty()) {
        enqueue(std::move(text));
        return;
    }
    offer(std::move(text));
    // Not said after all (the descriptor is broken): the count goes on from where it was.
    if (lost != 0) lost = counted;
}

void cLogWriter::flush() {
    std::lock_guard<std::mutex> held(lock);
    flushLocked();
}

void cLogWriter::flushLocked() {
    while (!lines.empty()) {
        const std::string& head = lines.front();
        const ssize_t written = put(head.data() + headWritten, head.size() - headWritten);
        if (written < 0) {
            // A broken descriptor takes nothing more: what waits is lost, and nothing is
            // left to watch it for.
            lost += lines.size();
            lines.clear();
            queuedBytes = 0;
            headWritten = 0;
            return;
        }
        headWritten += static_cast<size_t>(written);
        if (headWritten < head.size()) return;
        queuedBytes -= head.size();
        lines.pop_front();
        headWritten = 0;
    }
    sayLost();
}

bool cLogWriter::pending() const {
    std::lock_guard<std::mutex> held(lock);
    return !lines.empty();
}

void cLogWriter::takeWake() {
    uint64_t count = 0;
    if (wake >= 0 && read(wake, &count, sizeof(count)) < 0) {
    }
}

void cLogWriter::drain(int timeoutMs) {
    const long long end = monotonicMs() + timeoutMs;
    for (;;) {
        flush();
        const long long left = end - monotonicMs();
        if (!pending() || left <= 0) return;
        pollfd room{target.fd, POLLOUT, 0};
        const int ready = poll(&room, 1, static_cast<int>(left));
        if (ready == 0 || (ready < 0 && errno != EINTR)) return;
    }
}

ssize_t cLogWriter::put(const char* data, size_t size) const {
    for (;;) {
        ssize_t written = -1;
        switch (target.way) {
            case eWay::Send:
                written = send(target.fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
                break;
            case eWay::Polled: {
                pollfd room{target.fd, POLLOUT, 0};
                if (poll(&room, 1, 0) == 0) return 0;
                written = ::write(target.fd, data, size);
                break;
            }
            case eWay::Write:
                written = ::write(target.fd, data, size);
                break;
            case eWay::Blocking: {
                // A file takes the whole line or fails (a full disk): never a part to queue.
                size_t done = 0;
                while (done < size) {
                    written = ::write(target.fd, data + done, size - done);
                    if (written < 0 && errno == EINTR) continue;
                    if (written <= 0) return -1;
                    done += static_cast<size_t>(written);
                }
                return static_cast<ssize_t>(done);
            }
        }
        if (written >= 0) return written;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return 0;
        return -1;
    }
}
