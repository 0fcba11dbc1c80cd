#include "app/client/cPaneldClient.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/protocol/JsonResults.h"
#include "app/protocol/ProtocolNames.h"

#include "base/UnixSocketAddress.h"

namespace {

// Far above any line the daemon sends (an answer lists at most 128 switches); a longer one is
// no daemon's.
constexpr size_t kMaxLine = 1 << 20;

using Clock = std::chrono::steady_clock;

// Deeper than any object the daemon sends; a deeper one is no daemon's, and would cost a
// recursion per level where it is printed or compared.
constexpr int kMaxDepth = 32;

// Whether the brackets of a JSON text nest at most kMaxDepth deep (strings skipped).
bool shallowEnough(std::string::const_iterator begin, std::string::const_iterator end) {
    int depth = 0;
    bool inString = false;
    for (auto at = begin; at != end; ++at) {
        const char c = *at;
        if (inString) {
            if (c == '\\' && at + 1 != end) {
                ++at;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// What is left of a wait that started at start; -1 for none.
int leftMs(Clock::time_point start, int timeoutMs) {
    // A wait of 5000 ms with 1200 ms spent leaves 3800. An overrun gives 0 and not a negative
    // number, which poll() would take as a wait without end.
    if (timeoutMs < 0) return -1;
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return spent >= timeoutMs ? 0 : timeoutMs - static_cast<int>(spent);
}

}  // namespace

std::string cPaneldClient::socketPath(const std::string& given) {
    if (!given.empty()) return given;
    const char* fromEnvironment = std::getenv(kSocketVariable);
    // A variable that is set but empty counts as not set.
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
    return kDefaultSocket;
}

cPaneldClient::~cPaneldClient() { close(); }

std::string cPaneldClient::resultText(eResult result) {
    switch (result) {
        case RESULT_TIMEOUT:
            return "no answer in time";
        case RESULT_CLOSED:
            return "the connection was closed";
        default:
            return "a line that is not the daemon's protocol";
    }
}

void cPaneldClient::adopt(int connectedFd) {
    close();
    greetingObject = nullptr;
    socketFd = connectedFd;
}

void cPaneldClient::close() {
    if (socketFd >= 0) ::close(socketFd);
    // The -1 makes a second close() harmless to a descriptor number that may be in use again by
    // then. nextId and the greeting stay as they are, so ids go on rising across connections.
    socketFd = -1;
    buffer.clear();
    pending.clear();
}

bool cPaneldClient::connect(const std::string& path) {
    close();
    greetingObject = nullptr;
    sockaddr_un address{};
    if (!unixSocketAddress(path, address)) {
        errno = path.empty() ? ENOENT : ENAMETOOLONG;
        return false;
    }
    socketFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0) return false;
    if (::connect(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        return true;
    }
    const int error = errno;
    close();
    errno = error;
    return false;
}

uid_t cPaneldClient::peerUid() const {
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (socketFd < 0 || getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return static_cast<uid_t>(-1);
    return peer.uid;
}

cPaneldClient::eResult cPaneldClient::readGreeting(int timeoutMs) {
    greetingObject = nullptr;
    const eResult result = next(greetingObject, timeoutMs);
    if (result != RESULT_OK) return result;
    // Kept all the same: a "busy" in its place says why the daemon closes.
    return protocol::textOf(greetingObject, "class") == protocol::kClassHello ? RESULT_OK
                                                                              : RESULT_BAD;
}

bool cPaneldClient::send(nlohmann::ordered_json& request) {
    request["id"] = nextId++;
    // dump() without indentation escapes line breaks inside strings, so the one added here is the
    // line's only one.
    const std::string line = request.dump() + "\n";
    for (size_t done = 0; done < line.size();) {
        // A daemon that went away must not end this process with SIGPIPE.
        const ssize_t written =
            ::send(socketFd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

cPaneldClient::eResult cPaneldClient::next(nlohmann::ordered_json& message, int timeoutMs) {
    const auto start = Clock::now();
    eResult result = RESULT_OK;
    while (pending.empty()) {
        // Lines already in the buffer are served before the socket is read, so they still come out
        // after the daemon has closed the connection.
        if (takeLine(result)) continue;
        if (result != RESULT_OK || !readMore(leftMs(start, timeoutMs), result)) return result;
    }
    message = std::move(pending.front());
    pending.pop_front();
    return RESULT_OK;
}

cPaneldClient::eResult cPaneldClient::ask(nlohmann::ordered_json request,
                                          nlohmann::ordered_json& answer, int timeoutMs) {
    if (!send(request)) return RESULT_CLOSED;
    return await(request["id"], answer, timeoutMs);
}

cPaneldClient::eResult cPaneldClient::await(const nlohmann::ordered_json& id,
                                            nlohmann::ordered_json& answer, int timeoutMs) {
    const auto start = Clock::now();
    // The answer is matched by its id; events seen on the way are kept, in order.
    std::deque<nlohmann::ordered_json> before;
    eResult result = RESULT_OK;
    for (;;) {
        nlohmann::ordered_json message;
        result = next(message, leftMs(start, timeoutMs));
        if (result != RESULT_OK) break;
        const std::string kind = protocol::textOf(message, "class");
        const auto found = message.find("id");
        if ((kind == protocol::kClassAnswer || kind == protocol::kClassError) &&
            found != message.end() && *found == id) {
            answer = std::move(message);
            break;
        }
        before.push_back(std::move(message));
    }
    pending.insert(pending.begin(), before.begin(), before.end());
    return result;
}

bool cPaneldClient::readMore(int timeoutMs, eResult& result) {
    if (socketFd < 0) {
        result = RESULT_CLOSED;
        return false;
    }
    pollfd ready = {socketFd, POLLIN, 0};
    const int polled = poll(&ready, 1, timeoutMs);
    // True here means "try again", not that data came; next() then works out the time left.
    if (polled < 0 && errno == EINTR) return true;  // the caller's clock decides
    if (polled == 0) {
        result = RESULT_TIMEOUT;
        return false;
    }
    char chunk[4096];
    const ssize_t got = polled < 0 ? -1 : recv(socketFd, chunk, sizeof(chunk), 0);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) {
        result = RESULT_CLOSED;
        return false;
    }
    buffer.append(chunk, static_cast<size_t>(got));
    return true;
}

bool cPaneldClient::takeLine(eResult& result) {
    const size_t end = buffer.find('\n');
    if (end == std::string::npos) {
        if (buffer.size() > kMaxLine) result = RESULT_BAD;
        return false;
    }
    const auto lineEnd = buffer.begin() + static_cast<long>(end);
    nlohmann::ordered_json message =
        shallowEnough(buffer.begin(), lineEnd)
            ? nlohmann::ordered_json::parse(buffer.begin(), lineEnd, nullptr, false)
            : nlohmann::ordered_json();
    buffer.erase(0, end + 1);
    if (!message.is_object()) {
        result = RESULT_BAD;
        return false;
    }
    pending.push_back(std::move(message));
    return true;
}
