#pragma once

#include <optional>
#include <systemd/sd-event.h>

#include "app/paneld/cClient.h"
#include "app/protocol/EventFilter.h"
#include "app/protocol/Request.h"

#include "panel/PanelEvent.h"

class cSocketFace;

// One client of the socket face: its connection, where it stands in its requests, its watch,
// and its two sources on the loop (its socket; its timer for the idle bound and the linger).
// The face alone changes it. Loop only.
class cSocketClient {
  public:
    cSocketClient(cSocketFace& face, int owner, int fd, const cClient::Peer& peer, long long nowMs);
    // Its sources go before its socket.
    ~cSocketClient();

    cSocketClient(const cSocketClient&) = delete;
    cSocketClient& operator=(const cSocketClient&) = delete;

    // Its sources on the loop; false (the client is then broken) when they could not be made.
    bool addSources(sd_event* loop);
    // Each source set for what the client's state now asks of it.
    void syncSources(long long nowMs, long long idleMs, bool waitsForPowerOff);

    int owner() const { return ownerKey; }
    cClient& connection() { return client; }
    const cClient& connection() const { return client; }

    // Its requests come in turn: while one waits for its answer (a query, a change whose
    // packets wait for the line, one held for the sub-CPU's answer), the later lines wait,
    // unread. The power-off wait is not in turn.
    void asked(bool inTurn) { awaitingAnswer = awaitingAnswer || inTurn; }
    void answered(bool inTurn) { awaitingAnswer = awaitingAnswer && !inTurn; }
    bool waitsForAnswer() const { return awaitingAnswer; }

    // Its watch: the events that pass its filter, with their packets' bytes when asked.
    void startWatch(const protocol::MonitorRequest& request);
    void endWatch() { watch.reset(); }
    bool watching() const { return watch.has_value(); }
    bool wants(const panel::Event& event) const { return watch && watch->filter.passes(event); }
    bool wantsRaw() const { return watch && watch->raw; }

    // Neither in the middle of something nor watching: the idle bound applies.
    bool idle(bool waitsForPowerOff) const;

  private:
    struct Watch {
        protocol::EventFilter filter;
        bool raw = false;
    };

    cSocketFace& face;
    const int ownerKey;
    cClient client;
    bool awaitingAnswer = false;
    std::optional<Watch> watch;
    sd_event_source* pIo = nullptr;
    sd_event_source* pTimer = nullptr;
};
