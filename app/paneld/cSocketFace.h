#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/types.h>
#include <systemd/sd-event.h>
#include <vector>

#include "app/core/Log.h"
#include "app/core/cFrontEnd.h"
#include "app/core/cPanelCore.h"
#include "app/paneld/cListenSocket.h"
#include "app/paneld/cSocketClient.h"

#include "panel/cPanelEventSink.h"

// The core's face on the Unix socket: the listening socket, the connections it accepts within
// their bounds, each one's lines read and answered in the protocol's JSON (the adapter of
// app/protocol), and the events written to the clients that watch. Each client is an object
// of its own (cSocketClient); answers are queued where they come from, and every client's next
// lines are read in one place, after each dispatch of the loop. Loop only.
class cSocketFace : public cFrontEnd, public cPanelEventSink {
  public:
    // Bounds: connections at once, of one user (root too) at once, and how long a client may
    // stay without a complete line while it neither monitors nor waits for the power-off
    // request.
    static constexpr size_t kMaxClients = 64;
    static constexpr size_t kMaxClientsPerUser = 16;
    static constexpr long long kIdleMs = 60000;

    struct Options {
        std::string socket;
        // kIdleMs; tests shorten it.
        long long idleMs = kIdleMs;
        // What the greeting names as the daemon's version.
        std::string version;
        core::Log log;
    };

    // The core (not owned) must outlive the face.
    cSocketFace(cPanelCore& core, const Options& options);
    ~cSocketFace() override;

    cSocketFace(const cSocketFace&) = delete;
    cSocketFace& operator=(const cSocketFace&) = delete;

    // The socket bound, listening and given to the socket group. False with the reason.
    bool open(std::string& problem);
    // Whether the socket is the one the service manager passed (socket activation).
    bool passed() const { return listener.adopted(); }
    // The socket's directory (open) and name, for what is kept beside it.
    int dirFd() const { return listener.dirFd(); }
    const std::string& name() const { return listener.name(); }
    // Its listening source on the loop (which must outlive the face). False with the reason.
    bool start(sd_event* loop, std::string& problem);
    // After every dispatch of the loop: each client's waiting lines read and served, written-out
    // clients gone, and each source set for what the state now asks of it.
    void afterDispatch(long long nowMs);

    // A client's sources (cSocketClient).
    void clientReady(cSocketClient& client, uint32_t events, long long nowMs);
    void clientTimer(cSocketClient& client, long long nowMs);

    // cFrontEnd
    void watchStarted(int owner, const protocol::MonitorRequest& request,
                      const std::vector<panel::Event>& initial) override;
    void watchEnded(int owner) override;
    size_t clients() const override { return connected.size(); }
    size_t watches() const override;

    // The events, to the clients that watch: each event that passes a client's filter is
    // written once per form (with and without the packet's bytes) for all the clients that
    // want that form.
    void panelEvent(const panel::Event& event) override;

  private:
    void chooseSocketGroup();
    void acceptClients(long long nowMs);
    // Why a connection is not taken, or empty when it is.
    std::string refusal(uid_t uid) const;
    void processLines(cSocketClient& client, long long nowMs);
    void handleLine(cSocketClient& client, const std::string& text, long long nowMs);
    // The result's line queued on the client that asked, if it is still there.
    void deliver(int owner, const nlohmann::json& id, bool inTurn, const protocol::Result& result);
    void dropFinishedClients(long long nowMs);
    cSocketClient* find(int owner);
    void log(cLog::eLogLevel level, const std::string& text) const;

    cPanelCore& core;
    const Options options;
    sd_event* pLoop = nullptr;
    sd_event_source* pListenSource = nullptr;
    cListenSocket listener;
    bool haveAdminGroup = false;
    gid_t adminGid = 0;
    // By owner key, which the core hands out.
    std::map<int, std::unique_ptr<cSocketClient>> connected;
};
