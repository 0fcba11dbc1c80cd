#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <sys/types.h>
#include <systemd/sd-event.h>
#include <vector>

#include "app/faces/cPanelFaces.h"
#include "app/paneld/Request.h"
#include "app/paneld/Result.h"
#include "app/paneld/cClient.h"
#include "app/paneld/cDaemonLog.h"
#include "app/paneld/cListenSocket.h"
#include "app/paneld/cMonitorClients.h"
#include "app/paneld/cOutboundQueue.h"
#include "app/paneld/cPacketFeed.h"
#include "app/paneld/cPanelState.h"
#include "app/paneld/cPowerOffLatch.h"
#include "app/paneld/cStatusRounds.h"
#include "app/paneld/cVersionHandshake.h"

#include "panel/PanelEvent.h"
#include "panel/cPanelEventSink.h"
#include "panel/cSubcpuLink.h"

// vantorel-paneld: owns the line to the sub-CPU and serves the panel's state to clients on a
// Unix socket. One sd-event loop on the main thread waits for everything (the socket, the
// clients, the events the receive thread hands over, signals, each timer as a source of its
// own) and alone touches the clients and the daemon's state; the receive thread only queues
// events (cPacketFeed).
class cPanelDaemon {
  public:
    struct Options {
        std::string device;
        std::string socket;
        int scanLines = 8;
        // kIdleMs; tests shorten it.
        long long idleMs = kIdleMs;
        // The panel's description, and whether it must exist (given with --config).
        std::string config = cPanelFaces::kDefaultPath;
        bool configRequired = false;
        // The log's writer, watched by the loop (not owned); none: cLog's own standard error.
        cDaemonLog* log = nullptr;
    };

    // Bounds: connections at once, of one user (root too) at once, and how long a client may
    // stay without a complete line while it neither monitors nor waits for the power-off
    // request.
    static constexpr size_t kMaxClients = 64;
    static constexpr size_t kMaxClientsPerUser = 16;
    static constexpr long long kIdleMs = 60000;
    // How often a line that hung up is looked for again, and a line that another program
    // holds is tried again (flock has no wait that a loop can give up).
    static constexpr long long kReopenRetryMs = 100;
    static constexpr long long kLockRetryMs = 500;
    // A line that takes none of the queued bytes this long has stalled: the requests that wait
    // on it fail, and it counts as down until it takes bytes again.
    static constexpr long long kStallMs = 2000;
    // The receive thread's read gives up this often on a quiet line, so that it turns (and
    // beats) even then; a heartbeat older than kHeartbeatStaleMs is a dead or stuck thread.
    static constexpr int kReadWaitMs = 1000;
    static constexpr long long kHeartbeatStaleMs = 5000;

    explicit cPanelDaemon(const Options& options);
    ~cPanelDaemon();

    cPanelDaemon(const cPanelDaemon&) = delete;
    cPanelDaemon& operator=(const cPanelDaemon&) = delete;

    // Start-up, the loop until SIGINT or SIGTERM, teardown: the exit status (0, or 1 when
    // the start-up failed).
    int run();

    // Every event of the link (the sub-CPU's messages, the line going down and coming up)
    // goes to each sink, in the order they were added, on the loop's thread. The sink (not
    // owned) must outlive the daemon's run.
    void addSink(cPanelEventSink* sink);

    // Who makes a request: its front end's key for the requests it leaves waiting (a socket
    // client's number; one in-order request at a time each), and whether it may change the
    // panel.
    struct Caller {
        int owner = 0;
        bool admin = false;
    };
    // Serves one checked request, whichever front end read it: its rights, then what it does.
    // Its result goes to reply once, at once or later on the loop. The loop's thread only.
    void serve(const Caller& caller, const paneld::Request& request, paneld::Reply reply,
               long long nowMs);
    // The owner went: its waiting requests are dropped, their replies never told.
    void forget(int owner);

  private:
    // Start-up.
    bool catchSignals();
    bool openSocket();
    void chooseSocketGroup();

    // The loop: its sources, and what runs after each of them.
    bool makeLoop();
    void finish(int status);
    void afterDispatch();
    // Each source's events and each timer's time, from the state the last callback left.
    void syncSources(long long nowMs);
    void syncLineSource();
    void dropLineSource();
    void addClientSources(int number, int fd);
    void dropClientSources(int number);
    void takeEvents(long long nowMs);
    void lineWritable(uint32_t events, long long nowMs);
    void acceptClients(long long nowMs);
    void serveClient(cClient& client, short revents, long long nowMs);
    void processLines(cClient& client, long long nowMs);
    void answerFinishedQueries(long long nowMs);
    void checkIdle(cClient& client, long long nowMs);
    void dropFinishedClients(long long nowMs);

    // A socket client's requests, as JSON lines.
    struct ClientReply {
        int client = 0;
        nlohmann::json id;
        // Its answer lets the client's next lines be read (all but wait-poweroff's).
        bool inOrder = true;
        // What its "done" starts or ends on the connection (a watch).
        std::function<void(cClient&)> onDone;
    };
    void handleLine(cClient& client, const std::string& line, long long nowMs);
    // The result's line queued on the client that asked, if it is still there.
    void deliver(const ClientReply& to, const paneld::Result& result);
    void startMonitor(cClient& client, const paneld::MonitorRequest& request);
    bool waitsForPowerOff(const cClient& client) const;

    // Requests, whoever made them.
    void serveRequest(int owner, const paneld::Request& request, paneld::Reply reply,
                      long long nowMs);
    bool serveOwn(int owner, const paneld::Request& request, const paneld::Reply& reply);
    void waitPowerOff(int owner, const paneld::Reply& reply);
    void clearPowerOff(const paneld::Reply& reply);
    void startQuery(int owner, const paneld::QueryRequest& query, paneld::Reply reply,
                    long long nowMs);
    void change(int owner, const paneld::Request& request, paneld::Reply reply, long long nowMs);
    void noteChange(const paneld::Request& request);
    void sendStatusRequest(cStatusRounds::eKind kind, int index);
    // Requests that waited for the first round of the version handshake go on.
    void resumeAwaiting(long long nowMs);
    paneld::SubcpuVersion subcpuVersion() const;
    paneld::InfoResult infoResult() const;
    paneld::StatusResult statusResult() const;

    // Events.
    void handOut(const panel::Event& event);
    void loadPowerOff();
    // What a scan request or the daemon's own set-up started or stopped, for status.
    void noteScan(const std::string& source, bool start);

    // The line.
    void tryLine(long long nowMs);
    void lineHungUp(long long nowMs);
    void lineDown(const std::string& reason, const std::string& why);
    void lineEvent(panel::Message message);
    bool answered() const;
    // The outbound queue written as far as the line takes it; requests whose packets have
    // all gone out go on.
    void flushLine(long long nowMs);
    void lineStalled();
    // Every request that waits for its packets to go out fails with this error.
    void failWaitingWrites(const std::string& error, const std::string& message);
    // The version handshake's timer, and a version that came late.
    void handshakeStep(long long nowMs);
    void subcpuAnswered();
    void setUpSwitchScan();
    void keepWatchdog(long long nowMs);

    // The greeting line of a new client.
    std::string helloLine() const;

    void updateStatus();
    void notifyStatus(const std::string& status) const;
    void logInfo(const std::string& text) const;
    void logError(const std::string& text) const;

    const Options options;
    sd_event* pLoop = nullptr;
    sd_event_source* pSignalSources[3] = {};
    sd_event_source* pListenSource = nullptr;
    sd_event_source* pFeedSource = nullptr;
    sd_event_source* pPostSource = nullptr;
    // The line, watched for room while bytes wait for it; made anew for each open line.
    sd_event_source* pLineSource = nullptr;
    // One timer each: query ends, the line's retry, the version handshake, the stall bound,
    // the watchdog.
    sd_event_source* pRoundsTimer = nullptr;
    sd_event_source* pRetryTimer = nullptr;
    sd_event_source* pHandshakeTimer = nullptr;
    sd_event_source* pStallTimer = nullptr;
    sd_event_source* pWatchdogTimer = nullptr;
    // A client's socket and its timer (idle bound, linger).
    struct ClientSources {
        cPanelDaemon* daemon = nullptr;
        int number = 0;
        sd_event_source* pIo = nullptr;
        sd_event_source* pTimer = nullptr;
    };
    std::map<int, std::unique_ptr<ClientSources>> clientSources;
    cListenSocket listener;
    int listenFd = -1;
    bool haveAdminGroup = false;
    gid_t adminGid = 0;

    // The feed and the queue outlive the link, whose receive thread and driver use them.
    cPacketFeed feed;
    cOutboundQueue outbound;
    cSubcpuLink link;
    // The line is open and its receive thread runs.
    bool lineOpen = false;
    // It is open, and it took the bytes it was given.
    bool stalled = false;
    bool everOpened = false;
    long long lineOpenedAtMs = -1;
    // Why the line is not up, as no-link says it; empty while it is.
    std::string lineDownWhy;
    long long lineRetryAtMs = -1;
    // The line's descriptor reported a hang-up: not polled again before the reopen.
    bool lineHangupSeen = false;
    cVersionHandshake handshake;
    // Requests that need the sub-CPU, held while the first round of the handshake runs, by
    // owner.
    struct Awaiting {
        paneld::Request request;
        paneld::Reply reply;
    };
    std::map<int, Awaiting> awaitingVersion;
    // Requests whose packets wait in the outbound queue. A query's reply is its round's.
    struct WaitingWrite {
        int owner = 0;
        paneld::Reply reply;
        unsigned long long end = 0;
        bool query = false;
    };
    std::vector<WaitingWrite> waitingWrites;
    std::string lastStatus;
    int exitStatus = 0;

    std::map<int, std::unique_ptr<cClient>> clients;
    int nextClient = 1;
    cStatusRounds rounds;
    // The sub-CPU's power-off request, from its arrival (now or before a restart) until
    // clear-poweroff.
    cPowerOffLatch powerOff;
    cMonitorClients monitors{clients};
    // The state a watch may start with; before the monitors, so that it holds an event by
    // the time a monitor has seen it.
    cPanelState panelState;
    // For status: when the daemon started (monotonic), when the line last went up or down
    // (Unix seconds), the switch scan's lines and the scan sources it started.
    long long startedAtMs = 0;
    double lineChangedAt = 0;
    int scanLines = 0;
    std::set<std::string> startedSources;
    // The input device and the MIDI port; made in run(), once the description is read.
    std::unique_ptr<cPanelFaces> faces;
    std::vector<cPanelEventSink*> sinks;
    // The feed's last batch, kept for its room.
    std::vector<panel::Event> batch;

    long long watchdogIntervalMs = 0;
    long long watchdogAtMs = -1;
    bool stop = false;
};
