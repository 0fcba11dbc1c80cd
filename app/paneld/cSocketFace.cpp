#include "app/paneld/cSocketFace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "app/paneld/Access.h"
#include "app/protocol/EventFormat.h"
#include "app/protocol/JsonRequests.h"
#include "app/protocol/JsonResults.h"
#include "app/protocol/ProtocolNames.h"

#include "base/cCurTime.h"

namespace {

constexpr int kListenBacklog = 16;
// Bounds the kernel's share of a client that does not read, beside the face's own queue.
constexpr int kClientSendBufferBytes = 32768;

// A refusal sent instead of the greeting, then the close.
void refuse(int fd, const std::string& line) {
    // One try: a client that cannot take one line now learns it from the close.
    if (send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
    }
    close(fd);
}

std::string busyLine(const std::string& why) {
    return protocol::resultLine(nullptr, protocol::ErrorResult{protocol::kErrorBusy, why});
}

}  // namespace

cSocketFace::cSocketFace(cPanelCore& panelCore, const Options& opts)
    : core(panelCore), options(opts) {}

cSocketFace::~cSocketFace() {
    // The clients' sources go with them, before the loop; the listener's before its socket.
    connected.clear();
    sd_event_source_disable_unref(pListenSource);
    listener.close();
}

void cSocketFace::log(cLog::eLogLevel level, const std::string& text) const {
    if (options.log) options.log(level, text);
}

bool cSocketFace::open(std::string& problem) {
    // Under socket activation the service manager's socket, else one of the face's own.
    const int passed = cListenSocket::passedSocket();
    if (passed >= 0 ? !listener.adopt(passed, options.socket, problem)
                    : !listener.open(options.socket, kListenBacklog, problem))
        return false;
    chooseSocketGroup();
    return true;
}

void cSocketFace::chooseSocketGroup() {
    haveAdminGroup = paneld::groupId(protocol::kAdminGroup, adminGid);
    gid_t group = 0;
    if (!paneld::groupId(protocol::kSocketGroup, group)) {
        log(cLog::LOG_INFO, std::string("group ") + protocol::kSocketGroup +
                                " does not exist; the socket keeps the daemon's group");
        return;
    }
    std::string problem;
    if (!listener.giveToGroup(group, problem)) {
        log(cLog::LOG_ERROR, "cannot give " + options.socket + " to group " +
                                 protocol::kSocketGroup + ": " + problem);
    }
}

bool cSocketFace::start(sd_event* loop, std::string& problem) {
    pLoop = loop;
    const int result = sd_event_add_io(
        pLoop, &pListenSource, listener.fd(), EPOLLIN,
        [](sd_event_source*, int, uint32_t, void* self) {
            static_cast<cSocketFace*>(self)->acceptClients(cCurTime::getMonotonicMs());
            return 0;
        },
        this);
    if (result < 0) problem = std::string("cannot watch the socket: ") + std::strerror(-result);
    return result >= 0;
}

std::string cSocketFace::refusal(uid_t uid) const {
    // One user (any group member may connect) cannot take every place, root included.
    const auto sameUser = std::count_if(connected.begin(), connected.end(), [uid](const auto& c) {
        return c.second->connection().peer().uid == uid;
    });
    if (static_cast<size_t>(sameUser) >= kMaxClientsPerUser) {
        return "too many connections of user " + std::to_string(uid) + ": at most " +
               std::to_string(kMaxClientsPerUser) + " per user at once";
    }
    return {};
}

void cSocketFace::acceptClients(long long nowMs) {
    for (;;) {
        const int fd = accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // EAGAIN: all taken; anything else: the client is gone already
        if (connected.size() >= kMaxClients) {
            refuse(fd, busyLine("too many connections: the daemon serves at most " +
                                std::to_string(kMaxClients) + " at once"));
            continue;
        }
        cClient::Peer peer;
        if (!paneld::peerOf(fd, haveAdminGroup, adminGid, peer)) {
            close(fd);
            continue;
        }
        const std::string refused = refusal(peer.uid);
        if (!refused.empty()) {
            refuse(fd, busyLine(refused));
            continue;
        }
        const int bytes = kClientSendBufferBytes;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
        // Its idle time starts now, not when the loop woke: a client that came while the loop
        // was busy would be cut short.
        const int owner = core.newOwner();
        auto client =
            std::make_unique<cSocketClient>(*this, owner, fd, peer, cCurTime::getMonotonicMs());
        client->connection().send(protocol::helloLine(core.infoResult(), options.version));
        client->connection().flush(nowMs);
        if (!client->addSources(pLoop)) log(cLog::LOG_ERROR, "cannot watch a client");
        connected.emplace(owner, std::move(client));
    }
}

void cSocketFace::clientReady(cSocketClient& client, uint32_t events, long long nowMs) {
    cClient& connection = client.connection();
    // epoll reports no POLLNVAL: a closed descriptor is no source any more.
    if (events & EPOLLERR) {
        connection.markBroken();
        return;
    }
    if (events & (EPOLLIN | EPOLLHUP)) {
        connection.readInput();
        processLines(client, nowMs);
    }
    if (events & EPOLLOUT) connection.flush(nowMs);
    // A peer that closed both ways reads no answer any more.
    if ((events & EPOLLHUP) && connection.inputEnded() && !connection.wantsWrite())
        connection.markBroken();
}

void cSocketFace::clientTimer(cSocketClient& client, long long nowMs) {
    const bool idle = client.idle(core.waitsForPowerOff(client.owner()));
    if (idle && nowMs - client.connection().lastLineMs() >= options.idleMs)
        client.connection().markBroken();
}

void cSocketFace::processLines(cSocketClient& client, long long nowMs) {
    cClient& connection = client.connection();
    std::string text;
    while (!client.waitsForAnswer() && !connection.closing() && connection.nextLine(text, nowMs))
        handleLine(client, text, nowMs);
    if (connection.closing() || client.waitsForAnswer()) return;
    if (connection.lineTooLong()) {
        connection.sendLast(
            protocol::resultLine(nullptr,
                                 protocol::ErrorResult{protocol::kErrorTooLong,
                                                       "a request line is at most " +
                                                           std::to_string(cClient::kMaxLineBytes) +
                                                           " bytes with its newline"}),
            nowMs);
        return;
    }
    // A client that said all it had to say goes once it has its answers, unless it waits
    // for events.
    if (connection.inputEnded() && !client.watching() && !core.waitsForPowerOff(client.owner()))
        connection.closeWhenWritten(nowMs);
}

// The JSON adapter's side of a request: the line read into a typed request, served, and its
// result told back as the line that answers the line's id.
void cSocketFace::handleLine(cSocketClient& client, const std::string& text, long long nowMs) {
    const protocol::ParsedRequest parsed = protocol::parseRequest(text);
    if (!parsed.error.empty()) {
        client.connection().send(
            protocol::resultLine(parsed.id, protocol::ErrorResult{parsed.error, parsed.message}));
        return;
    }
    const bool inTurn = protocol::answeredInTurn(parsed.request);
    const int owner = client.owner();
    client.asked(inTurn);
    core.serve(
        {owner, client.connection().peer().admin, this}, parsed.request,
        [this, owner, id = parsed.id, inTurn](const protocol::Result& result) {
            deliver(owner, id, inTurn, result);
        },
        nowMs);
}

void cSocketFace::deliver(int owner, const nlohmann::json& id, bool inTurn,
                          const protocol::Result& result) {
    cSocketClient* client = find(owner);
    if (client == nullptr) return;
    client->connection().send(protocol::resultLine(id, result));
    // Its next lines are read after this dispatch, with every other client's.
    client->answered(inTurn);
}

cSocketClient* cSocketFace::find(int owner) {
    auto found = connected.find(owner);
    return found == connected.end() ? nullptr : found->second.get();
}

void cSocketFace::watchStarted(int owner, const protocol::MonitorRequest& request,
                               const std::vector<panel::Event>& initial) {
    cSocketClient* client = find(owner);
    if (client == nullptr) return;
    client->startWatch(request);
    // Between two batches of events: the state holds every event handed out so far, and the
    // next one goes to this client as a live event.
    for (const panel::Event& event : initial) {
        if (client->wants(event))
            client->connection().send(protocol::eventLine(event, request.raw));
    }
}

void cSocketFace::watchEnded(int owner) {
    if (cSocketClient* client = find(owner)) client->endWatch();
}

size_t cSocketFace::watches() const {
    return static_cast<size_t>(std::count_if(connected.begin(), connected.end(),
                                             [](const auto& c) { return c.second->watching(); }));
}

void cSocketFace::panelEvent(const panel::Event& event) {
    std::string plain;
    std::string raw;
    for (const auto& [owner, client] : connected) {
        if (!client->wants(event)) continue;
        std::string& line = client->wantsRaw() ? raw : plain;
        if (line.empty()) line = protocol::eventLine(event, client->wantsRaw());
        client->connection().send(line);
    }
}

void cSocketFace::afterDispatch(long long nowMs) {
    for (const auto& [owner, client] : connected) {
        if (!client->waitsForAnswer()) processLines(*client, nowMs);
    }
    dropFinishedClients(nowMs);
    for (const auto& [owner, client] : connected)
        client->syncSources(nowMs, options.idleMs, core.waitsForPowerOff(owner));
}

void cSocketFace::dropFinishedClients(long long nowMs) {
    for (auto it = connected.begin(); it != connected.end();) {
        cClient& connection = it->second->connection();
        if (connection.wantsWrite()) connection.flush(nowMs);
        if (!connection.finished(nowMs)) {
            ++it;
            continue;
        }
        core.forget(it->first);
        it = connected.erase(it);
    }
}
