#include "app/paneld/cSocketClient.h"

#include "app/core/LoopTimers.h"
#include "app/paneld/cSocketFace.h"

#include "base/cCurTime.h"

namespace {

// A closing client is looked at this often until its linger ends.
constexpr long long kClosingLookMs = 100;

}  // namespace

cSocketClient::cSocketClient(cSocketFace& socketFace, int owner, int fd, const cClient::Peer& peer,
                             long long nowMs)
    : face(socketFace), ownerKey(owner), client(owner, fd, peer, nowMs) {}

cSocketClient::~cSocketClient() {
    sd_event_source_disable_unref(pIo);
    sd_event_source_disable_unref(pTimer);
}

bool cSocketClient::addSources(sd_event* loop) {
    int result = sd_event_add_io(
        loop, &pIo, client.fd(), EPOLLIN,
        [](sd_event_source*, int, uint32_t events, void* self) {
            auto* mine = static_cast<cSocketClient*>(self);
            mine->face.clientReady(*mine, events, cCurTime::getMonotonicMs());
            return 0;
        },
        this);
    if (result >= 0)
        result = core::addTimer(
            loop, &pTimer,
            [](sd_event_source*, uint64_t, void* self) {
                auto* mine = static_cast<cSocketClient*>(self);
                mine->face.clientTimer(*mine, cCurTime::getMonotonicMs());
                return 0;
            },
            this);
    if (result < 0) client.markBroken();
    return result >= 0;
}

void cSocketClient::syncSources(long long nowMs, long long idleMs, bool waitsForPowerOff) {
    if (pIo == nullptr || pTimer == nullptr) return;
    uint32_t events = 0;
    if (!awaitingAnswer && !client.closing() && !client.inputEnded()) events |= EPOLLIN;
    if (client.wantsWrite()) events |= EPOLLOUT;
    sd_event_source_set_io_events(pIo, events);
    // An idle client is cut at its bound; a closing one is looked at until its linger ends.
    long long atMs = -1;
    if (client.closing()) {
        atMs = nowMs + kClosingLookMs;
    } else if (idle(waitsForPowerOff)) {
        atMs = client.lastLineMs() + idleMs;
    }
    core::armTimer(pTimer, atMs);
}

void cSocketClient::startWatch(const protocol::MonitorRequest& request) {
    watch = Watch{request.filter, request.raw};
}

bool cSocketClient::idle(bool waitsForPowerOff) const {
    return !awaitingAnswer && !watching() && !waitsForPowerOff && !client.closing();
}
