#include "app/paneld/cPanelDaemon.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>
#include <vector>

#include "app/paneld/Access.h"
#include "app/paneld/Dispatch.h"

#include "panel/SubcpuLink.h"

#include "base/cCurTime.h"
#include "base/cLog.h"

using nlohmann::json;
using nlohmann::ordered_json;
using paneld::Request;
using paneld::RequestKind;

namespace {

constexpr int kProtocol = 1;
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

}  // namespace

cPanelDaemon::cPanelDaemon(const Options& opts) : options(opts) {
    link.setDevicePath(options.device);
}

cPanelDaemon::~cPanelDaemon() {
    clients.clear();
    listener.close();
    if (signalFd >= 0) close(signalFd);
    // The link's destructor then joins the receive thread before the feed goes.
}

int cPanelDaemon::run() {
    if (!catchSignals()) return 1;
    if (feed.fd() < 0) {
        logError(std::string("cannot make the receive thread's event descriptor: ") +
                 std::strerror(errno));
        return 1;
    }
    if (!bringLinkUp() || !openSocket()) return 1;
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec >= 2000) {
        watchdogIntervalMs = static_cast<long long>(usec / 2000);
        watchdogAtMs = cCurTime::getMonotonicMs();
    }
    sd_notify(0, "READY=1");
    notifyStatus("serving");
    loop();
    sd_notify(0, "STOPPING=1");
    logInfo("stopping");
    return 0;
}

// The signals are blocked before the receive thread exists, so that it inherits the mask and
// they reach the loop through the signalfd alone.
bool cPanelDaemon::catchSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return false;
    // A client that went away must cost a failed send, not the daemon.
    signal(SIGPIPE, SIG_IGN);
    signalFd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd < 0) logError(std::string("cannot catch signals: ") + std::strerror(errno));
    return signalFd >= 0;
}

cSubcpuLink::Plan cPanelDaemon::plan(bool quiet) const {
    cSubcpuLink::Plan steps;
    steps.lockWaitMs = quiet ? 0 : -1;
    if (!quiet) {
        steps.onLineTaken = [this](const std::string& taken) {
            logInfo(taken + "; waiting until it is free");
            notifyStatus("waiting for " + options.device + ", which another program holds");
        };
        steps.onFault = [this](const std::string& fault) { logError(fault); };
    }
    steps.carryOn = true;
    steps.switchScan = true;
    steps.switchScanLines = options.scanLines;
    return steps;
}

bool cPanelDaemon::bringLinkUp() {
    notifyStatus("opening " + options.device);
    const cSubcpuLink::Plan steps = plan(false);
    if (!link.openLine(steps)) return false;
    if (!link.startReceiving(steps, &feed, &feed)) return false;
    setUpSubcpu(false);
    return true;
}

void cPanelDaemon::setUpSubcpu(bool quiet) {
    notifyStatus("waiting for the sub-CPU's answer");
    // Silent or not, the switch scan is set up as the tool sets it up; a late version reply
    // still makes the link answered.
    link.setUpSubcpu(plan(quiet));
    lineUp = true;
}

bool cPanelDaemon::answered() const { return lineUp && link.driver().versionMajor.load() >= 0; }

bool cPanelDaemon::openSocket() {
    std::string problem;
    if (!listener.open(options.socket, kListenBacklog, problem)) {
        logError(problem);
        return false;
    }
    listenFd = listener.fd();
    chooseSocketGroup();
    loadPowerOff();
    logInfo("serving on " + options.socket);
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

// A request stored by an earlier run of the daemon answers every waiter, as if it had come
// now: it came once, and its waiter may not have been connected then.
void cPanelDaemon::loadPowerOff() {
    powerOffStore.attach(listener.dirFd(), listener.name() + kPowerOffSuffix);
    std::string problem;
    if (powerOffStore.load(problem)) {
        powerOffLatch = true;
        logInfo(
            "a power-off request of the sub-CPU is stored from before; waiters are "
            "answered at once");
    } else if (!problem.empty()) {
        logError(problem);
    }
}

void cPanelDaemon::loop() {
    std::vector<pollfd> fds;
    std::vector<int> order;  // the client of each descriptor after the first three
    while (!stop) {
        const long long now = cCurTime::getMonotonicMs();
        fds.assign({{signalFd, POLLIN, 0}, {feed.fd(), POLLIN, 0}, {listenFd, POLLIN, 0}});
        order.clear();
        for (auto& [number, client] : clients) {
            short events = 0;
            if (!client->busy && !client->closing() && !client->inputEnded) events |= POLLIN;
            if (client->wantsWrite()) events |= POLLOUT;
            fds.push_back({client->fd(), events, 0});
            order.push_back(number);
        }
        const int timeout = static_cast<int>(pollTimeoutMs(now));
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            logError(std::string("poll: ") + std::strerror(errno));
            return;
        }
        const long long after = cCurTime::getMonotonicMs();
        if (fds[0].revents != 0) {
            signalfd_siginfo info{};
            if (read(signalFd, &info, sizeof(info)) > 0) stop = true;
        }
        // Packets first: a reply that is already here must not miss its query's end.
        if (fds[1].revents != 0) takeEvents(after);
        if (fds[2].revents != 0) acceptClients(after);
        for (size_t i = 0; i < order.size(); ++i) {
            auto found = clients.find(order[i]);
            if (found != clients.end() && fds[i + 3].revents != 0)
                serveClient(*found->second, fds[i + 3].revents, after);
        }
        runTimers(after);
        dropFinishedClients(after);
    }
}

long long cPanelDaemon::pollTimeoutMs(long long nowMs) const {
    long long next = -1;
    auto consider = [&](long long atMs) {
        if (atMs >= 0 && (next < 0 || atMs < next)) next = atMs;
    };
    consider(rounds.nextDeadlineMs());
    consider(watchdogAtMs);
    consider(reopenAtMs);
    for (const auto& [number, client] : clients) {
        if (client->closing()) consider(nowMs + 100);
        if (!client->busy && !client->monitoring && client->powerOffWaits.empty())
            consider(client->lastLineMs + options.idleMs);
    }
    if (next < 0) return -1;
    return std::max(0LL, next - nowMs);
}

void cPanelDaemon::takeEvents(long long nowMs) {
    for (const PanelEvent& event : feed.take()) {
        if (event.hangup) {
            lineHungUp(nowMs);
            continue;
        }
        passOn(event);
    }
    runTimers(nowMs);
}

void cPanelDaemon::passOn(const PanelEvent& event) {
    cStatusRounds::Reply reply{event.number("state", event.number("level", event.number("value"))),
                               event.number("hold", 0)};
    if (event.is("switch-reply"))
        rounds.replied(cStatusRounds::SWITCH, event.number("index"), reply);
    if (event.is("gpio-reply")) rounds.replied(cStatusRounds::GPIO, event.number("line"), reply);
    if (event.is("analog-reply"))
        rounds.replied(cStatusRounds::ANALOG, event.number("channel"), reply);
    if (event.is("analog-raw-reply"))
        rounds.replied(cStatusRounds::ANALOG_RAW, event.number("channel"), reply);
    if (event.isPowerOffRequest()) powerOffRequested();

    std::string plain;
    std::string raw;
    for (auto& [number, client] : clients) {
        if (!client->monitoring) continue;
        std::string& text = client->monitorRaw ? raw : plain;
        if (text.empty()) text = eventLine(event, client->monitorRaw);
        client->send(text);
    }
}

void cPanelDaemon::powerOffRequested() {
    if (!powerOffLatch) {
        logInfo("the sub-CPU asks for power-off");
        // Stored before any waiter hears of it: a waiter that saw the answer may power the
        // board off, and one that did not must still get it from a restarted daemon.
        std::string problem;
        if (!powerOffStore.save(problem))
            logError(problem + "; the request is kept in memory only, until the daemon ends");
    }
    powerOffLatch = true;
    for (auto& [number, client] : clients) {
        for (const json& id : client->powerOffWaits) {
            client->send(answerLine(id, {{"poweroff", true}}));
        }
        client->powerOffWaits.clear();
    }
}

void cPanelDaemon::acceptClients(long long nowMs) {
    for (;;) {
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // EAGAIN: all taken; anything else: the client is gone already
        if (clients.size() >= kMaxClients) {
            refuse(fd, errorLine(nullptr, "busy",
                                 "too many connections: the daemon serves at most " +
                                     std::to_string(kMaxClients) + " at once"));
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
            refuse(fd, errorLine(nullptr, "busy",
                                 "too many connections of user " + std::to_string(peer.uid) +
                                     ": at most " + std::to_string(kMaxClientsPerUser) +
                                     " per user at once"));
            continue;
        }
        const int bytes = kClientSendBufferBytes;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
        // Its idle time starts now, not when the loop woke: a client that came while the loop
        // was busy would be cut short.
        auto client = std::make_unique<cClient>(nextClient++, fd, peer, cCurTime::getMonotonicMs());
        client->send(helloLine());
        client->flush(nowMs);
        clients.emplace(client->number(), std::move(client));
        notifyStatus("serving " + std::to_string(clients.size()) + " client(s)");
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
    while (!client.busy && !client.closing() && client.nextLine(text)) {
        client.lastLineMs = nowMs;
        handleLine(client, text, nowMs);
    }
    if (client.closing() || client.busy) return;
    if (client.lineTooLong()) {
        client.sendLast(
            errorLine(nullptr, "too-long",
                      "a request line is at most " + std::to_string(cClient::kMaxLineBytes) +
                          " bytes with its newline"),
            nowMs);
        return;
    }
    // A client that said all it had to say goes once it has its answers, unless it waits
    // for events.
    if (client.inputEnded && !client.monitoring && client.powerOffWaits.empty())
        client.closeWhenWritten(nowMs);
}

void cPanelDaemon::handleLine(cClient& client, const std::string& text, long long nowMs) {
    const paneld::ParsedRequest parsed = paneld::parseRequest(text);
    const Request& request = parsed.request;
    if (!parsed.error.empty()) {
        client.send(errorLine(request.id, parsed.error, parsed.message));
        return;
    }
    if (!paneld::permitted(request, client.peer())) {
        client.send(errorLine(request.id, "permission-denied",
                              std::string("only root and the members of ") + paneld::kAdminGroup +
                                  " may change the panel"));
        return;
    }
    switch (request.kind) {
        case RequestKind::Info:
            client.send(answerLine(request.id,
                                   {{"device", options.device},
                                    {"answered", answered()},
                                    {"major", answered() ? link.driver().versionMajor.load() : -1},
                                    {"minor", answered() ? link.driver().versionMinor.load() : -1},
                                    {"build", answered() ? link.driver().versionBuild.load() : -1},
                                    {"poweroff_stored", powerOffLatch}}));
            return;
        case RequestKind::Monitor:
            client.monitoring = true;
            client.monitorRaw = request.flag;
            client.send(answerLine(request.id));
            return;
        case RequestKind::WaitPowerOff:
            if (powerOffLatch) {
                client.send(answerLine(request.id, {{"poweroff", true}}));
            } else if (!client.powerOffWaits.empty()) {
                client.send(errorLine(request.id, "already-waiting",
                                      "this connection already waits for the power-off request"));
            } else {
                client.powerOffWaits.push_back(request.id);
            }
            return;
        case RequestKind::ClearPowerOff:
            clearPowerOff(client, request.id);
            return;
        default:
            break;
    }
    if (!lineUp) {
        client.send(errorLine(request.id, "no-link", options.device + " is not open"));
        return;
    }
    if (!answered()) {
        client.send(
            errorLine(request.id, "no-answer", "the sub-CPU has not answered its version request"));
        return;
    }
    if (request.kind == RequestKind::Switches || request.kind == RequestKind::GpioGet ||
        request.kind == RequestKind::Analog) {
        startQuery(client, request, nowMs);
        return;
    }
    change(request);
    client.send(answerLine(request.id));
}

void cPanelDaemon::startQuery(cClient& client, const Request& request, long long nowMs) {
    client.busy = true;
    rounds.ask(
        client.number(), request.id, paneld::roundKind(request), request.numbers, nowMs,
        [this](cStatusRounds::eKind kind, int index) {
            sendStatusRequest(kind, index);
            return cCurTime::getMonotonicMs();
        },
        request.waitMs);
}

// For the bench: a request stored while testing must not power the board off later.
void cPanelDaemon::clearPowerOff(cClient& client, const json& id) {
    std::string problem;
    if (!powerOffStore.clear(problem)) {
        logError(problem);
        client.send(errorLine(id, "write-failed", problem));
        return;
    }
    if (powerOffLatch) logInfo("the stored power-off request is cleared");
    powerOffLatch = false;
    client.send(answerLine(id));
}

void cPanelDaemon::sendStatusRequest(cStatusRounds::eKind kind, int index) {
    paneld::requestStatus(link.driver(), kind, index);
}

void cPanelDaemon::answerQuery(const cStatusRounds::Query& query) {
    auto found = clients.find(query.client);
    if (found == clients.end()) return;
    cClient& client = *found->second;
    client.busy = false;
    json unanswered = json::array();
    for (int index : query.asked) {
        if (query.answered.count(index) == 0) unanswered.push_back(index);
    }
    if (!query.asked.empty() && query.answered.empty()) {
        client.send(errorLine(query.id, "no-answer", "the sub-CPU answered none of it"));
        return;
    }
    ordered_json members;
    if (query.kind == cStatusRounds::SWITCH) {
        json on = json::array();
        for (const auto& [index, reply] : query.answered) {
            if (reply.value != 0) on.push_back(index);
        }
        members["on"] = on;
    } else if (query.kind == cStatusRounds::GPIO) {
        ordered_json gpio = ordered_json::array();
        for (const auto& [line, reply] : query.answered)
            gpio.push_back({{"line", line}, {"level", reply.value}, {"hold", reply.hold}});
        members["gpio"] = gpio;
    } else {
        ordered_json analog = ordered_json::array();
        for (const auto& [channel, reply] : query.answered)
            analog.push_back({{"channel", channel}, {"value", reply.value}});
        members["analog"] = analog;
    }
    members["unanswered"] = unanswered;
    client.send(answerLine(query.id, members));
}

void cPanelDaemon::change(const Request& request) {
    paneld::carryOut(request, link.driver(), link.port());
}

void cPanelDaemon::runTimers(long long nowMs) {
    for (const cStatusRounds::Query& query : rounds.finished(nowMs)) {
        answerQuery(query);
        auto found = clients.find(query.client);
        // Its next requests were left unread while it waited.
        if (found != clients.end()) processLines(*found->second, nowMs);
    }
    if (reopenAtMs >= 0 && nowMs >= reopenAtMs) tryReopen(nowMs);
    if (watchdogAtMs >= 0 && nowMs >= watchdogAtMs) {
        // Kept alive only while the receive thread is: a daemon that no longer hears the
        // sub-CPU is restarted. While the line is down the daemon is waiting for it, as it
        // should.
        if (!lineUp || link.driver().isReceiving()) sd_notify(0, "WATCHDOG=1");
        watchdogAtMs = nowMs + watchdogIntervalMs;
    }
    for (auto& [number, client] : clients) {
        const bool idle = !client->busy && !client->monitoring && client->powerOffWaits.empty() &&
                          !client->closing();
        if (idle && nowMs - client->lastLineMs >= options.idleMs) client->markBroken();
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
        rounds.forget(client.number());
        it = clients.erase(it);
    }
    if (clients.size() != before)
        notifyStatus("serving " + std::to_string(clients.size()) + " client(s)");
}

void cPanelDaemon::lineHungUp(long long nowMs) {
    if (!lineUp) return;
    lineUp = false;
    cLog::getInstance()->log(cLog::LOG_WARNING, "%s hung up; waiting for it to come back",
                             options.device.c_str());
    notifyStatus(options.device + " hung up; waiting for it to come back");
    // The old receive thread goes before a new line is opened.
    link.end();
    reopenAtMs = nowMs + kReopenRetryMs;
}

void cPanelDaemon::tryReopen(long long nowMs) {
    const cSubcpuLink::Plan quiet = plan(true);
    if (!link.openLine(quiet) || !link.startReceiving(quiet, &feed, &feed)) {
        link.end();
        reopenAtMs = nowMs + kReopenRetryMs;
        return;
    }
    reopenAtMs = -1;
    logInfo(options.device + " is back");
    // Blocks the loop for the handshake, 50 ms with a sub-CPU that answers, at most about a
    // second with one that does not.
    setUpSubcpu(true);
    notifyStatus("serving");
}

std::string cPanelDaemon::helloLine() const {
    const bool known = answered();
    const cSubcpuDriver& driver = link.driver();
    return line({{"class", "hello"},
                 {"protocol", kProtocol},
                 {"daemon", VANTOREL_VERSION},
                 {"device", options.device},
                 {"subcpu",
                  {{"answered", known},
                   {"major", known ? driver.versionMajor.load() : -1},
                   {"minor", known ? driver.versionMinor.load() : -1},
                   {"build", known ? driver.versionBuild.load() : -1}}},
                 {"poweroff_stored", powerOffLatch}});
}

std::string cPanelDaemon::answerLine(const json& id, ordered_json members) {
    ordered_json answer = {{"class", "answer"}, {"id", id}};
    for (auto& [key, value] : members.items()) answer[key] = value;
    return line(answer);
}

std::string cPanelDaemon::errorLine(const json& id, const std::string& error,
                                    const std::string& message) {
    return line({{"class", "error"}, {"id", id}, {"error", error}, {"message", message}});
}

std::string cPanelDaemon::line(const ordered_json& object) {
    // Replaced, not thrown: no byte a client sent can make the daemon fail to write.
    return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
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
