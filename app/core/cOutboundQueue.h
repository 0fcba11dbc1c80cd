#pragma once

#include <cstddef>
#include <vector>

#include "subcpu/cSubcpuPacketSink.h"

#include "serial/cSerialPort.h"

// The line keeper's packets on their way to the line: the driver's commands put them here whole
// (the queue is their sink) and the loop writes what the line takes, on a non-blocking port,
// so that a stalled line never stops the loop. Bounded: a packet that does not fit is refused
// and counted, never cut. Positions count bytes since the start, so that a request can tell
// when its last packet has gone out (writtenPosition() >= the end it was given); a drop
// starts a new generation, which fails every request that still waited on the old one.
// Loop only.
class cOutboundQueue : public cSubcpuPacketSink {
  public:
    // 2048 packets, about 0.7 s of the line at 115200 bit/s: a few full queries.
    static constexpr size_t kMaxBytes = 8192;

    enum eFlush {
        FLUSH_EMPTY,    // everything has gone out
        FLUSH_WAITING,  // the line took part or nothing; the rest waits for it
        FLUSH_FAILED,   // the write failed (not for want of room); see lastErrno()
    };

    void SendPacket(const unsigned char (&packet)[subcpu::kPacketSize]) override;

    // A request's packets all or none: begin(), its sends, then failedSinceBegin() and,
    // if it failed, rollback(), which takes back what it queued (nothing is written between).
    void begin();
    bool failedSinceBegin() const { return refusedCount != refusedAtBegin; }
    void rollback();

    // Writes what the port takes now; nowMs stamps a line that took nothing.
    eFlush flush(cSerialPort& port, long long nowMs);
    // Forgets every queued byte; a new generation begins.
    void drop();

    bool empty() const { return head == bytes.size(); }
    size_t queuedBytes() const { return bytes.size() - head; }
    size_t roomBytes() const { return kMaxBytes - queuedBytes(); }
    unsigned long long endPosition() const { return written + queuedBytes(); }
    unsigned long long writtenPosition() const { return written; }
    unsigned generation() const { return dropCount; }
    // Packets refused because they did not fit, ever.
    unsigned long refused() const { return refusedCount; }
    // Since when the line has taken none of the queued bytes; -1 while it takes them (or
    // nothing waits).
    long long blockedSinceMs() const { return blockedSince; }
    int lastErrno() const { return writeErrno; }

  private:
    std::vector<unsigned char> bytes;
    size_t head = 0;  // bytes before it are written
    unsigned long long written = 0;
    unsigned dropCount = 0;
    unsigned long refusedCount = 0;
    unsigned long refusedAtBegin = 0;
    size_t sizeAtBegin = 0;
    long long blockedSince = -1;
    int writeErrno = 0;
};
