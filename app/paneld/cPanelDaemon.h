#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/types.h>

#include "app/paneld/PanelEvent.h"
#include "app/paneld/Request.h"
#include "app/paneld/cClient.h"
#include "app/paneld/cListenSocket.h"
#include "app/paneld/cPacketFeed.h"
#include "app/paneld/cPowerOffStore.h"
#include "app/paneld/cStatusRounds.h"

#include "panel/cSubcpuLink.h"

// vantorel-paneld: owns the line to the sub-CPU and serves the panel's state to clients on a
// Unix socket. One event loop on the main thread waits for everything (the socket, the
// clients, the packets the receive thread hands over, signals, timers) and alone touches the
// clients and the daemon's state; the receive thread only queues packets (cPacketFeed).
class cPanelDaemon {
  public:
    struct Options {
        std::string device;
        std::string socket;
        int scanLines = 8;
        // kIdleMs; tests shorten it.
        long long idleMs = kIdleMs;
    };

    // Bounds: connections at once, of one user (root too) at once, and how long a client may
    // stay without a complete line while it neither monitors nor waits for the power-off
    // request.
    static constexpr size_t kMaxClients = 64;
    static constexpr size_t kMaxClientsPerUser = 16;
    static constexpr long long kIdleMs = 60000;
    // How often a line that hung up is looked for again.
    static constexpr long long kReopenRetryMs = 100;

    explicit cPanelDaemon(const Options& options);
    ~cPanelDaemon();

    cPanelDaemon(const cPanelDaemon&) = delete;
    cPanelDaemon& operator=(const cPanelDaemon&) = delete;

    // Start-up, the loop until SIGINT or SIGTERM, teardown: the exit status (0, or 1 when
    // the start-up failed).
    int run();

  private:
    // Start-up.
    bool catchSignals();
    bool bringLinkUp();
    bool openSocket();
    void chooseSocketGroup();

    // The loop.
    void loop();
    long long pollTimeoutMs(long long nowMs) const;
    void takeEvents(long long nowMs);
    void acceptClients(long long nowMs);
    void serveClient(cClient& client, short revents, long long nowMs);
    void processLines(cClient& client, long long nowMs);
    void runTimers(long long nowMs);
    void dropFinishedClients(long long nowMs);

    // Requests.
    void handleLine(cClient& client, const std::string& line, long long nowMs);
    void startQuery(cClient& client, const paneld::Request& request, long long nowMs);
    void answerQuery(const cStatusRounds::Query& query);
    void change(const paneld::Request& request);
    void sendStatusRequest(cStatusRounds::eKind kind, int index);

    // Events.
    void passOn(const PanelEvent& event);
    void powerOffRequested();
    void loadPowerOff();
    void clearPowerOff(cClient& client, const nlohmann::json& id);

    // The line.
    void lineHungUp(long long nowMs);
    void tryReopen(long long nowMs);
    void setUpSubcpu(bool quiet);
    bool answered() const;
    cSubcpuLink::Plan plan(bool quiet) const;

    // Lines of the protocol.
    std::string helloLine() const;
    static std::string answerLine(const nlohmann::json& id, nlohmann::ordered_json members = {});
    static std::string errorLine(const nlohmann::json& id, const std::string& error,
                                 const std::string& message);
    static std::string line(const nlohmann::ordered_json& object);

    void notifyStatus(const std::string& status) const;
    void logInfo(const std::string& text) const;
    void logError(const std::string& text) const;

    const Options options;
    int signalFd = -1;
    cListenSocket listener;
    int listenFd = -1;
    bool haveAdminGroup = false;
    gid_t adminGid = 0;

    // The feed outlives the link, whose receive thread calls it.
    cPacketFeed feed;
    cSubcpuLink link;
    bool lineUp = false;
    long long reopenAtMs = -1;

    std::map<int, std::unique_ptr<cClient>> clients;
    int nextClient = 1;
    cStatusRounds rounds;
    // The sub-CPU's power-off request has arrived (right guard), now or before a restart
    // (the store); reset only by clear-poweroff.
    bool powerOffLatch = false;
    cPowerOffStore powerOffStore;

    long long watchdogIntervalMs = 0;
    long long watchdogAtMs = -1;
    bool stop = false;
};
