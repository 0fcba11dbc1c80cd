#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <sys/types.h>

// One connection: its socket (non-blocking), who is at the other end, a bounded input line and
// a bounded queue of output lines. A client that does not read loses its connection, never
// the daemon's time: when its queue is full it is told how many lines it lost, as its last
// line, and closed. Loop only.
class cClient {
  public:
    // A request line with its newline, at most.
    static constexpr size_t kMaxLineBytes = 4096;
    static constexpr size_t kMaxQueuedLines = 1024;
    // And this many bytes: an answer may repeat a request's id and name, up to a line's
    // bound each, so lines alone would let one client that never reads hold megabytes.
    static constexpr size_t kMaxQueuedBytes = 128 * 1024;
    // How long a client that is being closed may take to read its last lines.
    static constexpr long long kLingerMs = 10000;
    // Lines handed to the socket in one call, at most.
    static constexpr int kLinesPerWrite = 64;

    // Who connected, from the socket's peer credentials.
    struct Peer {
        pid_t pid = -1;
        uid_t uid = static_cast<uid_t>(-1);
        gid_t gid = static_cast<gid_t>(-1);
        // May make change requests.
        bool admin = false;
    };

    enum eInput {
        INPUT_OPEN,
        INPUT_ENDED,  // end of file or a read error: no more requests come
    };

    cClient(int number, int fd, const Peer& peer, long long nowMs);
    ~cClient();

    cClient(const cClient&) = delete;
    cClient& operator=(const cClient&) = delete;

    int number() const { return clientNumber; }
    int fd() const { return socketFd; }
    const Peer& peer() const { return peerInfo; }

    // Reads what the socket has, as far as the line bound allows.
    eInput readInput();
    // No more requests come: end of file, or a read error.
    bool inputEnded() const { return ended; }
    // Takes the next complete line out of the input, without its newline; it came at nowMs.
    bool nextLine(std::string& line, long long nowMs);
    // When its last complete line came (or it connected).
    long long lastLineMs() const { return lastLine; }
    // The input holds the bound's worth of bytes without a line end.
    bool lineTooLong() const;

    // Queues one protocol line (its newline included). A full queue makes this the client's
    // end: the unsent lines are dropped and the overflow notice, with their count, is its
    // last line.
    void send(const std::string& line);
    // This line last, then the connection closes (after the queue is written, or the linger).
    void sendLast(const std::string& line, long long nowMs);
    // Writes what the socket takes. False when the connection is broken.
    bool flush(long long nowMs);
    bool wantsWrite() const { return !output.empty(); }
    // Closes once the queue is written (or the linger has passed).
    void closeWhenWritten(long long nowMs);
    // Done with: closing and written out, or past the linger, or broken.
    bool finished(long long nowMs) const;
    void markBroken() { broken = true; }
    bool closing() const { return isClosing; }

  private:
    // Writes what the socket takes; false when the connection is broken.
    bool writeOut();
    // Takes the lines that have gone out off the queue.
    void retire(size_t sent);
    void closeWith(const std::string& line, long long nowMs);

    const int clientNumber;
    const int socketFd;
    const Peer peerInfo;
    std::string input;
    std::deque<std::string> output;
    // The bytes in output, written ones included.
    size_t queuedBytes = 0;
    // Bytes of output.front() already written.
    size_t written = 0;
    bool isClosing = false;
    bool broken = false;
    bool ended = false;
    long long lastLine = 0;
    long long closeByMs = 0;
};
