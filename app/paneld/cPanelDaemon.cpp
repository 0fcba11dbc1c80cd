#include "app/paneld/cPanelDaemon.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

#include "app/paneld/Access.h"
#include "app/paneld/Dispatch.h"
#include "app/paneld/JsonRequests.h"
#include "app/protocol/EventFormat.h"
#include "app/protocol/ProtocolNames.h"

#include "panel/SubcpuLink.h"

#include "base/cCurTime.h"
#include "base/cLog.h"

using paneld::Request;

namespace {

constexpr int kListenBacklog = 16;
// Bounds the kernel's share of a client that does not read, beside the daemon's own queue.
constexpr int kClientSendBufferBytes = 32768;

// Beside the socket and named after it, so that daemons on two sockets in one directory
// keep their requests apart.
constexpr const char* kPowerOffSuffix = ".poweroff";

// A refusal sent instead of the greeting, then the close.
void refuse(int fd, const std::string& line) {
    // One try: a client that cannot take one line now learns it from the close.
    if (send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
    }
    close(fd);
}

double unixSeconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec / 1000) / 1e6;
}

}  // namespace

cPanelDaemon::cPanelDaemon(const Options& opts) : options(opts) {
    link.setDevicePath(options.device);
    // Replies first: a reply that is already here must not miss its query's end.
    addSink(&rounds);
    addSink(&powerOff);
    addSink(&panelState);
    addSink(&monitors);
    startedAtMs = cCurTime::getMonotonicMs();
    lineChangedAt = unixSeconds();
    scanLines = options.scanLines;
}

void cPanelDaemon::addSink(cPanelEventSink* sink) { sinks.push_back(sink); }

cPanelDaemon::~cPanelDaemon() {
    // The sources go before what they watch: a source whose descriptor is closed first
    // cannot leave the loop's epoll set.
    for (auto& [number, sources] : clientSources) {
        sd_event_source_disable_unref(sources->pIo);
        sd_event_source_disable_unref(sources->pTimer);
    }
    clientSources.clear();
    dropLineSource();
    for (sd_event_source* source :
         {pSignalSources[0], pSignalSources[1], pSignalSources[2], pListenSource, pFeedSource,
          pPostSource, pRoundsTimer, pRetryTimer, pHandshakeTimer, pStallTimer, pWatchdogTimer}) {
        sd_event_source_disable_unref(source);
    }
    sd_event_unref(pLoop);
    clients.clear();
    listener.close();
    // The link's destructor then joins the receive thread before the feed goes.
}

int cPanelDaemon::run() {
    if (!catchSignals()) return 1;
    // The description first: a mistake in it is the administrator's to see at start.
    faces =
        std::make_unique<cPanelFaces>(cPanelFaces::Options{options.config, options.configRequired});
    std::string problem;
    if (!faces->start(problem)) {
        logError("panel description: " + problem);
        return 1;
    }
    addSink(faces.get());
    if (feed.fd() < 0) {
        logError(std::string("cannot make the receive thread's event descriptor: ") +
                 std::strerror(errno));
        return 1;
    }
    if (!openSocket()) return 1;
    if (!makeLoop()) return 1;
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec >= 2000) {
        watchdogIntervalMs = static_cast<long long>(usec / 2000);
        watchdogAtMs = cCurTime::getMonotonicMs();
    }
    // Ready before the line: a line that another program holds is waited for on the loop,
    // where clients are told why and a signal still ends the daemon.
    sd_notify(0, "READY=1");
    lineDownWhy = options.device + " is not open yet";
    tryLine(cCurTime::getMonotonicMs());
    updateStatus();
    if (!stop) {
        syncSources(cCurTime::getMonotonicMs());
        const int ended = sd_event_loop(pLoop);
        if (ended < 0) {
            logError(std::string("the event loop failed: ") + std::strerror(-ended));
            exitStatus = 1;
        }
    }
    sd_notify(0, "STOPPING=1");
    logInfo("stopping");
    return exitStatus;
}

// The signals are blocked before the receive thread exists, so that it inherits the mask and
// they reach the loop's signal sources alone.
bool cPanelDaemon::catchSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
        logError(std::string("cannot catch signals: ") + std::strerror(errno));
        return false;
    }
    // A client that went away must cost a failed send, not the daemon.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

bool cPanelDaemon::answered() const { return lineOpen && link.driver().versionMajor.load() >= 0; }

bool cPanelDaemon::openSocket() {
    std::string problem;
    const int passed = cListenSocket::passedSocket();
    if (passed >= 0 ? !listener.adopt(passed, options.socket, problem)
                    : !listener.open(options.socket, kListenBacklog, problem)) {
        logError(problem);
        return false;
    }
    listenFd = listener.fd();
    chooseSocketGroup();
    loadPowerOff();
    logInfo("serving on " + options.socket +
            (passed >= 0 ? ", passed by the service manager" : ""));
    return true;
}

void cPanelDaemon::chooseSocketGroup() {
    haveAdminGroup = paneld::groupId(paneld::kAdminGroup, adminGid);
    gid_t group = 0;
    if (!paneld::groupId(paneld::kSocketGroup, group)) {
        logInfo(std::string("group ") + paneld::kSocketGroup +
                " does not exist; the socket keeps the daemon's group");
        return;
    }
    std::string problem;
    if (!listener.giveToGroup(group, problem)) {
        logError("cannot give " + options.socket + " to group " + paneld::kSocketGroup + ": " +
                 problem);
    }
}

void cPanelDaemon::loadPowerOff() {
    std::string problem;
    if (!powerOff.attach(listener.dirFd(), listener.name() + kPowerOffSuffix, problem))
        logError(problem);
}

namespace {

// Timers fire within a millisecond of their time: the reply waits are tens of them.
constexpr uint64_t kTimerAccuracyUsec = 1000;

uint64_t usecOf(long long ms) { return static_cast<uint64_t>(ms) * 1000; }

// A timer at atMs, or off for -1.
void armTimer(sd_event_source* timer, long long atMs) {
    if (atMs < 0) {
        sd_event_source_set_enabled(timer, SD_EVENT_OFF);
        return;
    }
    sd_event_source_set_time(timer, usecOf(atMs));
    sd_event_source_set_enabled(timer, SD_EVENT_ONESHOT);
}

long long monotonicMs() { return cCurTime::getMonotonicMs(); }

}  // namespace

bool cPanelDaemon::makeLoop() {
    int result = sd_event_new(&pLoop);
    const auto timer = [this, &result](sd_event_source** source, sd_event_time_handler_t handler) {
        if (result >= 0)
            result = sd_event_add_time(pLoop, source, CLOCK_MONOTONIC, UINT64_MAX,
                                       kTimerAccuracyUsec, handler, this);
        if (result >= 0) result = sd_event_source_set_enabled(*source, SD_EVENT_OFF);
    };
    const int quit[2] = {SIGINT, SIGTERM};
    for (int i = 0; i < 2 && result >= 0; ++i) {
        result = sd_event_add_signal(
            pLoop, &pSignalSources[i], quit[i],
            [](sd_event_source*, const signalfd_siginfo*, void* self) {
                static_cast<cPanelDaemon*>(self)->finish(0);
                return 0;
            },
            this);
    }
    // SIGHUP reads the description again; a bad one is logged and the last good one stays.
    if (result >= 0)
        result = sd_event_add_signal(
            pLoop, &pSignalSources[2], SIGHUP,
            [](sd_event_source*, const signalfd_siginfo*, void* self) {
                std::string problem;
                static_cast<cPanelDaemon*>(self)->faces->reload(problem);
                return 0;
            },
            this);
    if (result >= 0)
        result = sd_event_add_io(
            pLoop, &pListenSource, listenFd, EPOLLIN,
            [](sd_event_source*, int, uint32_t, void* self) {
                static_cast<cPanelDaemon*>(self)->acceptClients(monotonicMs());
                return 0;
            },
            this);
    if (result >= 0)
        result = sd_event_add_io(
            pLoop, &pFeedSource, feed.fd(), EPOLLIN,
            [](sd_event_source*, int, uint32_t, void* self) {
                static_cast<cPanelDaemon*>(self)->takeEvents(monotonicMs());
                return 0;
            },
            this);
    // Events first: a reply that is already here must not miss its query's end.
    if (result >= 0)
        result = sd_event_source_set_priority(pFeedSource, SD_EVENT_PRIORITY_IMPORTANT);
    if (result >= 0)
        result = sd_event_add_post(
            pLoop, &pPostSource,
            [](sd_event_source*, void* self) {
                static_cast<cPanelDaemon*>(self)->afterDispatch();
                return 0;
            },
            this);
    timer(&pRoundsTimer, [](sd_event_source*, uint64_t, void* self) {
        static_cast<cPanelDaemon*>(self)->answerFinishedQueries(monotonicMs());
        return 0;
    });
    timer(&pRetryTimer, [](sd_event_source*, uint64_t, void* self) {
        static_cast<cPanelDaemon*>(self)->tryLine(monotonicMs());
        return 0;
    });
    timer(&pHandshakeTimer, [](sd_event_source*, uint64_t, void* self) {
        static_cast<cPanelDaemon*>(self)->handshakeStep(monotonicMs());
        return 0;
    });
    timer(&pStallTimer, [](sd_event_source*, uint64_t, void* self) {
        static_cast<cPanelDaemon*>(self)->lineStalled();
        return 0;
    });
    timer(&pWatchdogTimer, [](sd_event_source*, uint64_t, void* self) {
        static_cast<cPanelDaemon*>(self)->keepWatchdog(monotonicMs());
        return 0;
    });
    if (result < 0)
        logError(std::string("cannot set up the event loop: ") + std::strerror(-result));
    return result >= 0;
}

void cPanelDaemon::finish(int status) {
    if (status != 0) exitStatus = status;
    stop = true;
    if (pLoop != nullptr) sd_event_exit(pLoop, exitStatus);
}

// After every source's callback: written-out clients go, and each source is set for what the
// state now asks of it, before the loop waits again.
void cPanelDaemon::afterDispatch() {
    const long long now = monotonicMs();
    // A query that is complete (its replies came, or it was empty) is answered now.
    answerFinishedQueries(now);
    dropFinishedClients(now);
    syncSources(now);
}

void cPanelDaemon::syncSources(long long now) {
    syncLineSource();
    for (auto& [number, client] : clients) {
        auto found = clientSources.find(number);
        if (found == clientSources.end()) continue;
        uint32_t events = 0;
        if (!client->busy && !client->closing() && !client->inputEnded) events |= EPOLLIN;
        if (client->wantsWrite()) events |= EPOLLOUT;
        sd_event_source_set_io_events(found->second->pIo, events);
        // An idle client is cut at its bound; a closing one is looked at until its linger ends.
        long long atMs = -1;
        if (client->closing()) {
            atMs = now + 100;
        } else if (!client->busy && !client->monitoring && !waitsForPowerOff(*client)) {
            atMs = client->lastLineMs + options.idleMs;
        }
        armTimer(found->second->pTimer, atMs);
    }
    armTimer(pRoundsTimer, rounds.nextDeadlineMs());
    armTimer(pRetryTimer, lineRetryAtMs);
    armTimer(pHandshakeTimer, handshake.dueMs());
    armTimer(pStallTimer, lineOpen && !stalled && outbound.blockedSinceMs() >= 0
                              ? outbound.blockedSinceMs() + kStallMs
                              : -1);
    armTimer(pWatchdogTimer, watchdogAtMs);
}

void cPanelDaemon::syncLineSource() {
    // The line only while bytes wait for it, or while it is stalled: its room is what the
    // loop waits for. A line that reported a hang-up is not watched again before the reopen.
    const bool watch = lineOpen && !lineHangupSeen && (stalled || !outbound.empty());
    if (!watch) {
        if (pLineSource != nullptr) sd_event_source_set_enabled(pLineSource, SD_EVENT_OFF);
        return;
    }
    if (pLineSource == nullptr) {
        const int added = sd_event_add_io(
            pLoop, &pLineSource, link.port().descriptor(), EPOLLOUT,
            [](sd_event_source*, int, uint32_t events, void* self) {
                static_cast<cPanelDaemon*>(self)->lineWritable(events, monotonicMs());
                return 0;
            },
            this);
        if (added < 0) {
            pLineSource = nullptr;
            logError(std::string("cannot watch ") + options.device + ": " + std::strerror(-added));
            return;
        }
    }
    sd_event_source_set_enabled(pLineSource, SD_EVENT_ON);
}

void cPanelDaemon::dropLineSource() { pLineSource = sd_event_source_disable_unref(pLineSource); }

void cPanelDaemon::lineWritable(uint32_t events, long long now) {
    if (events & (EPOLLHUP | EPOLLERR)) {
        // The receive thread reports the hang-up; watching it again would spin until then.
        lineHangupSeen = true;
        return;
    }
    if (!lineOpen) return;
    if (stalled) {
        stalled = false;
        logInfo(options.device + " takes bytes again");
        lineDownWhy.clear();
        lineEvent(panel::LineUp{});
        updateStatus();
    }
    flushLine(now);
}

void cPanelDaemon::addClientSources(int number, int fd) {
    auto sources = std::make_unique<ClientSources>();
    sources->daemon = this;
    sources->number = number;
    int result = sd_event_add_io(
        pLoop, &sources->pIo, fd, EPOLLIN,
        [](sd_event_source*, int, uint32_t events, void* data) {
            auto* mine = static_cast<ClientSources*>(data);
            auto found = mine->daemon->clients.find(mine->number);
            // epoll's bits are poll's.
            if (found != mine->daemon->clients.end())
                mine->daemon->serveClient(*found->second, static_cast<short>(events),
                                          monotonicMs());
            return 0;
        },
        sources.get());
    if (result >= 0)
        result = sd_event_add_time(
            pLoop, &sources->pTimer, CLOCK_MONOTONIC, UINT64_MAX, kTimerAccuracyUsec,
            [](sd_event_source*, uint64_t, void* data) {
                auto* mine = static_cast<ClientSources*>(data);
                auto found = mine->daemon->clients.find(mine->number);
                if (found != mine->daemon->clients.end())
                    mine->daemon->checkIdle(*found->second, monotonicMs());
                return 0;
            },
            sources.get());
    if (result >= 0) sd_event_source_set_enabled(sources->pTimer, SD_EVENT_OFF);
    if (result < 0) {
        logError(std::string("cannot watch a client: ") + std::strerror(-result));
        auto found = clients.find(number);
        if (found != clients.end()) found->second->markBroken();
    }
    clientSources[number] = std::move(sources);
}

void cPanelDaemon::dropClientSources(int number) {
    auto found = clientSources.find(number);
    if (found == clientSources.end()) return;
    sd_event_source_disable_unref(found->second->pIo);
    sd_event_source_disable_unref(found->second->pTimer);
    clientSources.erase(found);
}

void cPanelDaemon::checkIdle(cClient& client, long long now) {
    const bool idle =
        !client.busy && !client.monitoring && !waitsForPowerOff(client) && !client.closing();
    if (idle && now - client.lastLineMs >= options.idleMs) client.markBroken();
}

void cPanelDaemon::takeEvents(long long nowMs) {
    feed.take(batch);
    for (const panel::Event& event : batch) {
        if (std::holds_alternative<panel::LineDown>(event.message)) {
            lineHungUp(nowMs);
            continue;
        }
        handOut(event);
    }
    // A sub-CPU that answers after the first round is served from its answer on.
    if (handshake.waitingLate() && answered()) subcpuAnswered();
    answerFinishedQueries(nowMs);
}

void cPanelDaemon::handOut(const panel::Event& event) {
    for (cPanelEventSink* sink : sinks) sink->panelEvent(event);
}

void cPanelDaemon::acceptClients(long long nowMs) {
    for (;;) {
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // EAGAIN: all taken; anything else: the client is gone already
        if (clients.size() >= kMaxClients) {
            refuse(fd, paneld::resultLine(
                           nullptr,
                           paneld::ErrorResult{protocol::kErrorBusy,
                                               "too many connections: the daemon serves at most " +
                                                   std::to_string(kMaxClients) + " at once"}));
            continue;
        }
        cClient::Peer peer;
        if (!paneld::peerOf(fd, haveAdminGroup, adminGid, peer)) {
            close(fd);
            continue;
        }
        // One user (any group member may connect) cannot take every place, root included.
        const auto sameUser = std::count_if(clients.begin(), clients.end(), [&](const auto& c) {
            return c.second->peer().uid == peer.uid;
        });
        if (static_cast<size_t>(sameUser) >= kMaxClientsPerUser) {
            refuse(fd, paneld::resultLine(
                           nullptr, paneld::ErrorResult{
                                        protocol::kErrorBusy,
                                        "too many connections of user " + std::to_string(peer.uid) +
                                            ": at most " + std::to_string(kMaxClientsPerUser) +
                                            " per user at once"}));
            continue;
        }
        const int bytes = kClientSendBufferBytes;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
        // Its idle time starts now, not when the loop woke: a client that came while the loop
        // was busy would be cut short.
        auto client = std::make_unique<cClient>(nextClient++, fd, peer, cCurTime::getMonotonicMs());
        client->send(helloLine());
        client->flush(nowMs);
        const int number = client->number();
        clients.emplace(number, std::move(client));
        addClientSources(number, fd);
        updateStatus();
    }
}

void cPanelDaemon::serveClient(cClient& client, short revents, long long nowMs) {
    if (revents & (POLLERR | POLLNVAL)) {
        client.markBroken();
        return;
    }
    if (revents & POLLIN || revents & POLLHUP) {
        client.readInput();
        processLines(client, nowMs);
    }
    if (revents & POLLOUT) client.flush(nowMs);
    // A peer that closed both ways reads no answer any more.
    if ((revents & POLLHUP) && client.inputEnded && !client.wantsWrite()) client.markBroken();
}

void cPanelDaemon::processLines(cClient& client, long long nowMs) {
    std::string text;
    client.readingLines = true;
    while (!client.busy && !client.closing() && client.nextLine(text)) {
        client.lastLineMs = nowMs;
        handleLine(client, text, nowMs);
    }
    client.readingLines = false;
    if (client.closing() || client.busy) return;
    if (client.lineTooLong()) {
        client.sendLast(
            paneld::resultLine(nullptr,
                               paneld::ErrorResult{protocol::kErrorTooLong,
                                                   "a request line is at most " +
                                                       std::to_string(cClient::kMaxLineBytes) +
                                                       " bytes with its newline"}),
            nowMs);
        return;
    }
    // A client that said all it had to say goes once it has its answers, unless it waits
    // for events.
    if (client.inputEnded && !client.monitoring && !waitsForPowerOff(client))
        client.closeWhenWritten(nowMs);
}

bool cPanelDaemon::waitsForPowerOff(const cClient& client) const {
    return powerOff.waits(client.number());
}

// The JSON adapter's side of a request: the line read into a typed request, served, and its
// result told back as the line that answers the line's id.
void cPanelDaemon::handleLine(cClient& client, const std::string& text, long long nowMs) {
    const paneld::ParsedRequest parsed = paneld::parseRequest(text);
    if (!parsed.error.empty()) {
        client.send(
            paneld::resultLine(parsed.id, paneld::ErrorResult{parsed.error, parsed.message}));
        return;
    }
    ClientReply to;
    to.client = client.number();
    to.id = parsed.id;
    // Every answer but the power-off request's comes before the client's next lines are read.
    to.inOrder = !std::holds_alternative<paneld::WaitPowerOffRequest>(parsed.request);
    if (const auto* monitor = std::get_if<paneld::MonitorRequest>(&parsed.request)) {
        to.onDone = [this, watch = *monitor](cClient& watcher) { startMonitor(watcher, watch); };
    } else if (std::holds_alternative<paneld::UnmonitorRequest>(parsed.request)) {
        // Events already queued for it still come, before this answer.
        to.onDone = [](cClient& watcher) { watcher.monitoring = false; };
    }
    client.busy = to.inOrder;
    serve(
        {client.number(), client.peer().admin}, parsed.request,
        [this, to = std::move(to)](const paneld::Result& result) { deliver(to, result); }, nowMs);
}

void cPanelDaemon::deliver(const ClientReply& to, const paneld::Result& result) {
    auto found = clients.find(to.client);
    if (found == clients.end()) return;
    cClient& client = *found->second;
    client.send(paneld::resultLine(to.id, result));
    if (to.onDone && std::holds_alternative<paneld::DoneResult>(result)) to.onDone(client);
    if (!to.inOrder) return;
    client.busy = false;
    // Answered while its lines are read, that loop goes on; answered later, they are read now.
    if (!client.readingLines) processLines(client, monotonicMs());
}

// After the monitor's answer: the state it asked for, then its live events.
void cPanelDaemon::startMonitor(cClient& client, const paneld::MonitorRequest& request) {
    client.monitoring = true;
    client.monitorRaw = request.raw;
    client.monitorFilter = request.filter;
    if (!request.initial) return;
    // On the loop, between two batches: the state holds every event handed out so far, and
    // the next one goes to this client as a live event.
    for (const panel::Event& event : panelState.snapshot()) {
        if (request.filter.passes(event)) client.send(protocol::eventLine(event, request.raw));
    }
}

void cPanelDaemon::serve(const Caller& caller, const Request& request, paneld::Reply reply,
                         long long nowMs) {
    if (!paneld::permitted(request, caller.admin)) {
        reply(paneld::ErrorResult{protocol::kErrorPermissionDenied,
                                  std::string("only root and the members of ") +
                                      paneld::kAdminGroup + " may change the panel"});
        return;
    }
    serveRequest(caller.owner, request, std::move(reply), nowMs);
}

void cPanelDaemon::forget(int owner) {
    rounds.forget(owner);
    powerOff.forget(owner);
    awaitingVersion.erase(owner);
    waitingWrites.erase(std::remove_if(waitingWrites.begin(), waitingWrites.end(),
                                       [owner](const WaitingWrite& w) { return w.owner == owner; }),
                        waitingWrites.end());
}

void cPanelDaemon::serveRequest(int owner, const Request& request, paneld::Reply reply,
                                long long nowMs) {
    if (serveOwn(owner, request, reply)) return;
    if (!lineOpen || stalled) {
        reply(paneld::ErrorResult{protocol::kErrorNoLink, lineDownWhy});
        return;
    }
    if (handshake.inFirstRound()) {
        // Answered once the sub-CPU has had its chance to answer, as the tool would be.
        awaitingVersion[owner] = {request, std::move(reply)};
        return;
    }
    if (!answered()) {
        reply(paneld::ErrorResult{protocol::kErrorNoAnswer,
                                  "the sub-CPU has not answered its version request; it is "
                                  "asked again every " +
                                      std::to_string(handshake.pauseMs() / 1000) + " s"});
        return;
    }
    if (const auto* query = std::get_if<paneld::QueryRequest>(&request)) {
        startQuery(owner, *query, std::move(reply), nowMs);
        return;
    }
    change(owner, request, std::move(reply), nowMs);
}

// The requests that the daemon's own state answers, line or not; false for the others.
bool cPanelDaemon::serveOwn(int owner, const Request& request, const paneld::Reply& reply) {
    if (std::holds_alternative<paneld::InfoRequest>(request)) {
        reply(infoResult());
    } else if (std::holds_alternative<paneld::MonitorRequest>(request) ||
               std::holds_alternative<paneld::UnmonitorRequest>(request)) {
        // A watch is its front end's: the daemon hands every event to its sinks.
        reply(paneld::DoneResult{});
    } else if (std::holds_alternative<paneld::StatusRequest>(request)) {
        reply(statusResult());
    } else if (std::holds_alternative<paneld::WaitPowerOffRequest>(request)) {
        waitPowerOff(owner, reply);
    } else if (std::holds_alternative<paneld::ClearPowerOffRequest>(request)) {
        clearPowerOff(reply);
    } else {
        return false;
    }
    return true;
}

void cPanelDaemon::waitPowerOff(int owner, const paneld::Reply& reply) {
    if (powerOff.waits(owner)) {
        reply(paneld::ErrorResult{protocol::kErrorAlreadyWaiting,
                                  "this connection already waits for the power-off request"});
        return;
    }
    powerOff.wait(owner, [reply] { reply(paneld::PowerOffResult{}); });
}

// For the bench: a request stored while testing must not power the board off later.
void cPanelDaemon::clearPowerOff(const paneld::Reply& reply) {
    std::string problem;
    if (!powerOff.clear(problem)) {
        logError(problem);
        reply(paneld::ErrorResult{protocol::kErrorWriteFailed, problem});
        return;
    }
    reply(paneld::DoneResult{});
}

void cPanelDaemon::resumeAwaiting(long long nowMs) {
    std::map<int, Awaiting> waiting;
    waiting.swap(awaitingVersion);
    for (auto& [owner, awaiting] : waiting)
        serveRequest(owner, awaiting.request, std::move(awaiting.reply), nowMs);
}

void cPanelDaemon::startQuery(int owner, const paneld::QueryRequest& query, paneld::Reply reply,
                              long long nowMs) {
    // At most one packet an index: a query that might not fit is not started.
    if (query.indices.size() * subcpu::kPacketSize > outbound.roomBytes()) {
        reply(paneld::ErrorResult{protocol::kErrorWriteFailed,
                                  "the queue to " + options.device + " is full (" +
                                      std::to_string(outbound.queuedBytes()) +
                                      " bytes wait for the line)"});
        return;
    }
    const unsigned generation = outbound.generation();
    rounds.ask(
        owner, std::move(reply), paneld::roundKind(query), query.indices, nowMs,
        [this](cStatusRounds::eKind kind, int index) {
            sendStatusRequest(kind, index);
            return cCurTime::getMonotonicMs();
        },
        query.waitMs);
    const unsigned long long end = outbound.endPosition();
    flushLine(cCurTime::getMonotonicMs());
    cStatusRounds::Query lost;
    if (outbound.generation() != generation) {
        // The write failed; flushLine has said why to the others, and says it here too.
        if (rounds.take(owner, lost)) {
            lost.reply(paneld::ErrorResult{protocol::kErrorWriteFailed,
                                           "writing to " + options.device +
                                               " failed: " + std::strerror(outbound.lastErrno())});
        }
        return;
    }
    if (outbound.writtenPosition() < end) {
        rounds.hold(owner);
        waitingWrites.push_back({owner, nullptr, end, true});
    }
}

paneld::SubcpuVersion cPanelDaemon::subcpuVersion() const {
    // A line that is down, stalled too, answers nothing: clients are told so.
    if (!answered() || stalled) return {};
    const cSubcpuDriver& driver = link.driver();
    return {true, driver.versionMajor.load(), driver.versionMinor.load(),
            driver.versionBuild.load()};
}

paneld::InfoResult cPanelDaemon::infoResult() const {
    return {options.device, lineOpen && !stalled, subcpuVersion(), powerOff.latched()};
}

paneld::StatusResult cPanelDaemon::statusResult() const {
    paneld::StatusResult status;
    status.device = options.device;
    status.line.up = lineOpen && !stalled;
    status.line.since = lineChangedAt;
    if (!status.line.up) status.line.reason = lineDownWhy;
    status.line.droppedBytes = link.driver().droppedBytes();
    status.subcpu = subcpuVersion();
    status.switchLines = scanLines;
    for (const subcpu::scan::NamedSource& source : subcpu::scan::kNamedSources) {
        if (startedSources.count(source.name) != 0) status.startedSources.push_back(source.name);
    }
    status.clients = clients.size();
    for (const auto& [number, client] : clients) {
        status.monitors += client->monitoring ? 1 : 0;
        status.waiters += waitsForPowerOff(*client) ? 1 : 0;
    }
    status.powerOffStored = powerOff.latched();
    status.version = VANTOREL_VERSION;
    status.uptimeS = static_cast<double>(cCurTime::getMonotonicMs() - startedAtMs) / 1000.0;
    return status;
}

void cPanelDaemon::noteScan(const std::string& name, bool start) {
    const subcpu::scan::NamedSource* named = subcpu::scan::findNamedSource(name);
    if (named == nullptr) return;
    // "all" is every source whose bits it carries, and none of its own.
    for (const subcpu::scan::NamedSource& source : subcpu::scan::kNamedSources) {
        if (&source == subcpu::scan::findNamedSource("all")) continue;
        const bool covered =
            (source.d1 & named->d1) == source.d1 && (source.d2 & named->d2) == source.d2;
        if (!covered) continue;
        if (start) startedSources.insert(source.name);
        if (!start) startedSources.erase(source.name);
    }
}

void cPanelDaemon::sendStatusRequest(cStatusRounds::eKind kind, int index) {
    paneld::requestStatus(link.driver(), kind, index);
}

void cPanelDaemon::change(int owner, const Request& request, paneld::Reply reply, long long nowMs) {
    const unsigned generation = outbound.generation();
    outbound.begin();
    paneld::carryOut(request, link.driver());
    if (outbound.failedSinceBegin()) {
        // All or nothing: a change half sent would be half done.
        outbound.rollback();
        reply(paneld::ErrorResult{protocol::kErrorWriteFailed,
                                  "the queue to " + options.device + " is full (" +
                                      std::to_string(outbound.queuedBytes()) +
                                      " bytes wait for the line); nothing was sent"});
        return;
    }
    const unsigned long long end = outbound.endPosition();
    flushLine(nowMs);
    if (outbound.generation() != generation) {
        reply(paneld::ErrorResult{
            protocol::kErrorWriteFailed,
            "writing to " + options.device + " failed: " + std::strerror(outbound.lastErrno())});
        return;
    }
    noteChange(request);
    if (outbound.writtenPosition() >= end) {
        reply(paneld::DoneResult{});
        return;
    }
    // Answered when its packets have gone out.
    waitingWrites.push_back({owner, std::move(reply), end, false});
}

// Gone out or queued for the line: the sub-CPU's set-up from now on.
void cPanelDaemon::noteChange(const Request& request) {
    if (const auto* setup = std::get_if<paneld::SwitchSetupRequest>(&request))
        scanLines = setup->scanLines;
    if (const auto* scan = std::get_if<paneld::ScanRequest>(&request)) {
        for (const std::string& source : scan->sources) noteScan(source, scan->start);
    }
}

void cPanelDaemon::answerFinishedQueries(long long nowMs) {
    for (const cStatusRounds::Query& query : rounds.finished(nowMs)) {
        // Complete before its last request went out (replies to requests it shared): it
        // waits on the queue no more.
        const int owner = query.owner;
        waitingWrites.erase(
            std::remove_if(waitingWrites.begin(), waitingWrites.end(),
                           [owner](const WaitingWrite& w) { return w.owner == owner && w.query; }),
            waitingWrites.end());
        query.reply(paneld::queryResult(query));
    }
}

void cPanelDaemon::dropFinishedClients(long long nowMs) {
    const size_t before = clients.size();
    for (auto it = clients.begin(); it != clients.end();) {
        cClient& client = *it->second;
        if (client.wantsWrite()) client.flush(nowMs);
        if (!client.finished(nowMs)) {
            ++it;
            continue;
        }
        const int gone = client.number();
        forget(gone);
        dropClientSources(gone);
        it = clients.erase(it);
    }
    if (clients.size() != before) updateStatus();
}

void cPanelDaemon::keepWatchdog(long long nowMs) {
    // Kept alive only while the receive thread shows that it turns: a daemon that no longer
    // hears the sub-CPU is restarted. While the line is down the daemon is waiting for it, as
    // it should.
    bool alive = true;
    if (lineOpen) {
        const long long beat = std::max(link.driver().heartbeatMs(), lineOpenedAtMs);
        alive = nowMs - beat <= kHeartbeatStaleMs;
    }
    if (alive) sd_notify(0, "WATCHDOG=1");
    watchdogAtMs = nowMs + watchdogIntervalMs;
}

void cPanelDaemon::tryLine(long long nowMs) {
    lineRetryAtMs = -1;
    lineHangupSeen = false;
    // Never waits: a line that another program holds is tried again on a timer.
    const cSubcpuLink::Plan once;
    if (!link.tryReopen()) {
        const cSerialPort& port = link.port();
        const bool taken = port.getOpenFault() == cSerialPort::OPEN_FAULT_LINE_TAKEN;
        const std::string fault = panel::openFaultText(port);
        dropLineSource();
        link.end();
        if (!everOpened && !taken) {
            // A line that is not there at all at start is the set-up's fault, not a wait.
            logError(fault);
            finish(1);
            return;
        }
        if (taken) {
            const std::string why =
                "waiting for " + options.device + ", which another program holds";
            if (lineDownWhy != why) logInfo(fault + "; waiting until it is free");
            lineDownWhy = why;
            lineRetryAtMs = nowMs + kLockRetryMs;
        } else {
            lineRetryAtMs = nowMs + kReopenRetryMs;
        }
        updateStatus();
        return;
    }
    // The loop writes through its queue on a non-blocking port; the receive thread's read
    // waits with poll and gives up now and then, so that its heartbeat goes on. It takes what
    // the line has in one read: each of its turns may cost the loop one.
    std::string fault;
    if (!link.port().SetBlocking(false))
        fault = "cannot make " + options.device + " non-blocking: " + std::strerror(errno);
    link.port().setReadWaitMs(kReadWaitMs);
    link.driver().SetReadChunk(cSubcpuDriver::kMaxReadChunk);
    link.driver().SetPacketSink(&outbound);
    if (fault.empty() && !link.startReceiving(once, feed.delegate(), feed.observer()))
        fault = panel::receiveThreadFaultText(link.driver().getStartError());
    if (!fault.empty()) {
        logError(fault);
        dropLineSource();
        link.end();
        if (!everOpened) {
            finish(1);
            return;
        }
        lineRetryAtMs = nowMs + kReopenRetryMs;
        return;
    }
    if (everOpened) logInfo(options.device + " is back");
    everOpened = true;
    lineOpen = true;
    stalled = false;
    lineOpenedAtMs = nowMs;
    lineDownWhy.clear();
    lineEvent(panel::LineUp{});
    // As the tool starts: transmission on, then the version asked for.
    link.driver().StartSerialTx();
    noteScan("serial", true);
    cLog::getInstance()->log(cLog::LOG_RAW, "%s", cSubcpuDriver::kRequestLog);
    link.driver().RequestVersion();
    handshake.start(cCurTime::getMonotonicMs());
    flushLine(nowMs);
    updateStatus();
}

void cPanelDaemon::handshakeStep(long long nowMs) {
    if (!lineOpen) {
        handshake.stop();
        return;
    }
    switch (handshake.due(nowMs, answered())) {
        case cVersionHandshake::STEP_NONE:
            return;
        case cVersionHandshake::STEP_ANSWERED:
            subcpuAnswered();
            break;
        case cVersionHandshake::STEP_ASK:
            // The first round logs each request as the tool does; the late ones are quiet.
            if (handshake.inFirstRound())
                cLog::getInstance()->log(cLog::LOG_RAW, "%s", cSubcpuDriver::kRequestLog);
            link.driver().RequestVersion();
            flushLine(nowMs);
            return;
        case cVersionHandshake::STEP_ROUND_OVER:
            logError(panel::noAnswerText() + "; asking again, less and less often");
            // As the tool does with a silent sub-CPU: the scan is set up all the same.
            setUpSwitchScan();
            flushLine(nowMs);
            break;
    }
    updateStatus();
    resumeAwaiting(nowMs);
}

void cPanelDaemon::subcpuAnswered() {
    const bool late = handshake.waitingLate();
    handshake.stop();
    const cSubcpuDriver& driver = link.driver();
    cLog::getInstance()->log(cLog::LOG_RAW, cSubcpuDriver::kReadyLogFormat,
                             driver.versionMajor.load(), driver.versionMinor.load(),
                             driver.versionBuild.load());
    if (late) logInfo("the sub-CPU answered late");
    setUpSwitchScan();
    flushLine(cCurTime::getMonotonicMs());
    updateStatus();
}

void cPanelDaemon::setUpSwitchScan() {
    link.driver().SetupSw(static_cast<short>(options.scanLines), 1, 0);
    link.driver().StartScanSw();
    scanLines = options.scanLines;
    noteScan("switch", true);
}

void cPanelDaemon::flushLine(long long nowMs) {
    if (!lineOpen || outbound.empty()) return;
    if (outbound.flush(link.port(), nowMs) == cOutboundQueue::FLUSH_FAILED) {
        const std::string why =
            "writing to " + options.device + " failed: " + std::strerror(outbound.lastErrno());
        logError(why);
        outbound.drop();
        failWaitingWrites(protocol::kErrorWriteFailed, why);
        return;
    }
    std::vector<WaitingWrite> done;
    for (auto it = waitingWrites.begin(); it != waitingWrites.end();) {
        if (it->end <= outbound.writtenPosition()) {
            done.push_back(*it);
            it = waitingWrites.erase(it);
        } else {
            ++it;
        }
    }
    for (const WaitingWrite& write : done) {
        if (write.query) {
            // Its reply wait begins now; it is answered when its replies come or it ends.
            rounds.release(write.owner, nowMs);
            continue;
        }
        write.reply(paneld::DoneResult{});
    }
}

void cPanelDaemon::failWaitingWrites(const std::string& error, const std::string& message) {
    std::vector<WaitingWrite> failed;
    failed.swap(waitingWrites);
    for (const WaitingWrite& write : failed) {
        cStatusRounds::Query query;
        if (write.query && !rounds.take(write.owner, query)) continue;
        const paneld::Reply& reply = write.query ? query.reply : write.reply;
        reply(paneld::ErrorResult{error, message});
    }
}

void cPanelDaemon::lineStalled() {
    const std::string reason =
        options.device + " took no bytes for " + std::to_string(kStallMs / 1000) + " s";
    cLog::getInstance()->log(cLog::LOG_WARNING, "%s; the requests waiting on it fail",
                             reason.c_str());
    stalled = true;
    outbound.drop();
    lineDown(reason, reason + "; waiting for it to take bytes again");
    failWaitingWrites(protocol::kErrorWriteFailed, reason + "; the request did not go out");
}

void cPanelDaemon::lineHungUp(long long nowMs) {
    if (!lineOpen) return;
    lineOpen = false;
    stalled = false;
    handshake.stop();
    const std::string reason = options.device + " hung up";
    cLog::getInstance()->log(cLog::LOG_WARNING, "%s; waiting for it to come back", reason.c_str());
    // The old receive thread goes before a new line is opened.
    dropLineSource();
    link.end();
    outbound.drop();
    lineDown(reason, reason + "; waiting for it to come back");
    failWaitingWrites(protocol::kErrorNoLink, lineDownWhy);
    resumeAwaiting(nowMs);
    lineRetryAtMs = nowMs + kReopenRetryMs;
}

void cPanelDaemon::lineDown(const std::string& reason, const std::string& why) {
    lineDownWhy = why;
    lineEvent(panel::LineDown{reason});
    updateStatus();
}

void cPanelDaemon::lineEvent(panel::Message message) {
    panel::Event event;
    event.message = std::move(message);
    clock_gettime(CLOCK_REALTIME, &event.at);
    lineChangedAt =
        static_cast<double>(event.at.tv_sec) + static_cast<double>(event.at.tv_nsec / 1000) / 1e6;
    handOut(event);
}

void cPanelDaemon::updateStatus() {
    std::string status;
    if (!lineOpen || stalled) {
        status = lineDownWhy;
    } else if (handshake.inFirstRound()) {
        status = "asking the sub-CPU for its version";
    } else if (handshake.waitingLate()) {
        status = "waiting for the sub-CPU's answer to its version request";
    } else {
        status = "serving";
    }
    status += "; " + std::to_string(clients.size()) + " client(s)";
    if (status == lastStatus) return;
    lastStatus = status;
    notifyStatus(status);
}

std::string cPanelDaemon::helloLine() const {
    return paneld::helloLine(infoResult(), VANTOREL_VERSION);
}

void cPanelDaemon::notifyStatus(const std::string& status) const {
    sd_notify(0, ("STATUS=" + status).c_str());
}

void cPanelDaemon::logInfo(const std::string& text) const {
    cLog::getInstance()->log(cLog::LOG_INFO, "%s", text.c_str());
}

void cPanelDaemon::logError(const std::string& text) const {
    cLog::getInstance()->log(cLog::LOG_ERROR, "%s", text.c_str());
}
