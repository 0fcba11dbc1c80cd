#include "app/core/cOutboundQueue.h"

#include <cerrno>

void cOutboundQueue::SendPacket(const unsigned char (&packet)[subcpu::kPacketSize]) {
    if (roomBytes() < subcpu::kPacketSize) {
        ++refusedCount;
        return;
    }
    bytes.insert(bytes.end(), packet, packet + subcpu::kPacketSize);
}

void cOutboundQueue::begin() {
    refusedAtBegin = refusedCount;
    sizeAtBegin = bytes.size();
}

void cOutboundQueue::rollback() {
    if (sizeAtBegin >= head && sizeAtBegin <= bytes.size()) bytes.resize(sizeAtBegin);
    refusedAtBegin = refusedCount;
}

cOutboundQueue::eFlush cOutboundQueue::flush(cSerialPort& port, long long nowMs) {
    bool tookSome = false;
    eFlush result = FLUSH_EMPTY;
    while (!empty()) {
        const int count = port.Write(bytes.data() + head, static_cast<int>(queuedBytes()));
        if (count > 0) {
            head += static_cast<size_t>(count);
            written += static_cast<unsigned long long>(count);
            tookSome = true;
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && errno != EAGAIN) {
            writeErrno = errno;
            result = FLUSH_FAILED;
            break;
        }
        result = FLUSH_WAITING;
        break;
    }
    if (empty()) {
        bytes.clear();
        head = 0;
        blockedSince = -1;
        return result == FLUSH_FAILED ? FLUSH_FAILED : FLUSH_EMPTY;
    }
    // Written bytes are let go once they are the larger part, not on every write.
    if (head > bytes.size() / 2) {
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(head));
        head = 0;
    }
    if (tookSome || blockedSince < 0) blockedSince = nowMs;
    return result;
}

void cOutboundQueue::drop() {
    written += queuedBytes();
    bytes.clear();
    head = 0;
    sizeAtBegin = 0;
    blockedSince = -1;
    ++dropCount;
}
