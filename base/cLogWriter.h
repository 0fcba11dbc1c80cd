#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <sys/types.h>

#include "base/cLogOutput.h"

// cLog's lines on a descriptor that is never waited for. A line the descriptor cannot take
// now waits in a queue of at most boundBytes, and goes out when there is room: the owner's
// loop watches fd() for room while pending(), and is woken through wakeFd() when lines begin
// to wait. A line beyond the bound is counted, and the count said in a line of its own
// ("N log lines lost while the log could not be written") as soon as the way is free again,
// in the place of the lines it counts. Lines are never cut, mixed or reordered. Any thread
// may log; the mutex is held only for writes that cannot block. A pipe whose reader is gone
// raises SIGPIPE, which its user ignores (the daemon does).
class cLogWriter final : public cLogOutput {
  public:
    // How the descriptor is written without waiting for its reader.
    enum class eWay {
        // A socket: send(MSG_DONTWAIT) leaves the flags of a descriptor shared with others
        // alone.
        Send,
        // An open file description of the writer's own, made O_NONBLOCK (a pipe, a terminal
        // reopened).
        Write,
        // A shared descriptor that could not be reopened: written only when poll says there
        // is room.
        Polled,
        // A regular file: written as is; it never waits for a reader.
        Blocking,
    };
    struct Target {
        int fd = 2;
        eWay way = eWay::Blocking;
        // Each line starts with its syslog priority ("<3>"), as the journal's stream reads it.
        bool priorities = false;
        // The writer closes fd at its end.
        bool owned = false;
    };
    // Two hundred lines or so: more than a burst of reconnects or reloads says, little memory.
    static constexpr size_t kBoundBytes = 64 * 1024;

    explicit cLogWriter(const Target& target, size_t boundBytes = kBoundBytes);
    ~cLogWriter() override;

    cLogWriter(const cLogWriter&) = delete;
    cLogWriter& operator=(const cLogWriter&) = delete;

    void write(cLog::eLogLevel level, const char* line, size_t length) override;

    // Writes what waits, as far as the descriptor takes it now.
    void flush();
    bool pending() const;
    int fd() const { return target.fd; }
    eWay way() const { return target.way; }
    // Readable once lines begin to wait; takeWake() reads it empty. -1 when it could not be
    // made.
    int wakeFd() const { return wake; }
    void takeWake();
    // At the end of the process, with no loop left: what waits, written while the descriptor
    // takes it, for at most timeoutMs.
    void drain(int timeoutMs);

  private:
    // Bytes of data written now (0: no room), or -1 with errno for a descriptor that is broken.
    ssize_t put(const char* data, size_t size) const;
    // The line offered to an empty queue: written, or what is left of it queued.
    void offer(std::string text);
    void enqueue(std::string text);
    void flushLocked();
    // The count of lines lost so far, written or queued before whatever comes next.
    void sayLost();

    const Target target;
    const size_t bound;
    int wake = -1;
    mutable std::mutex lock;
    std::deque<std::string> lines;
    size_t queuedBytes = 0;
    // Of the first line: bytes already gone out (a stream takes part of a line).
    size_t headWritten = 0;
    unsigned long long lost = 0;
};
