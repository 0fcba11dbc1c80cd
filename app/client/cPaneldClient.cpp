/*
 * Speaks to the daemon in lines, each holding one JSON object, over a Unix stream socket. Received
 * bytes collect in buffer, takeLine() cuts them into objects in pending, and next() hands these
 * out in order. ask() is built on send() and next() and puts back what it had to read past. After
 * connect(), readGreeting() has to run before the first ask(), which would otherwise set the
 * greeting aside as if it were an event. close() drops the received data along with the socket, so
 * a new connection starts with none of the old one's.
 */
#include "app/client/cPaneldClient.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Far above any line the daemon sends (an answer lists at most 128 switches); a longer one is
// no daemon's.
constexpr size_t kMaxLine = 1 << 20;

using Clock = std::chrono::steady_clock;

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
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating null has to fit too, hence >=: with the 108 bytes that Linux gives sun_path,
    // the longest path is 107.
    if (path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    socketFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0) return false;
    if (::connect(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        return true;
    }
    // Closing the socket may overwrite errno, which the caller is to read.
    const int error = errno;
    close();
    errno = error;
    return false;
}

cPaneldClient::eResult cPaneldClient::readGreeting(int timeoutMs) {
    nlohmann::ordered_json hello;
    const eResult result = next(hello, timeoutMs);
    if (result != RESULT_OK) return result;
    if (hello.value("class", "") != "hello") return RESULT_BAD;
    greetingObject = hello;
    return RESULT_OK;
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
    // The clock starts after the send, so timeoutMs bounds the wait for the answer and not the
    // writing.
    const auto start = Clock::now();
    // The answer is matched by its id; events seen on the way are kept, in order.
    std::deque<nlohmann::ordered_json> before;
    eResult result = RESULT_OK;
    for (;;) {
        nlohmann::ordered_json message;
        result = next(message, leftMs(start, timeoutMs));
        if (result != RESULT_OK) break;
        const std::string kind = message.value("class", "");
        if ((kind == "answer" || kind == "error") &&
            message.value("id", nlohmann::ordered_json()) == request["id"]) {
            answer = std::move(message);
            break;
        }
        // Kept apart from pending, because next() would hand a message put back there straight out
        // again and the loop would not get past it.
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
        // Tested before each further read, so an unfinished line can exceed the limit by no more
        // than one chunk.
        if (buffer.size() > kMaxLine) result = RESULT_BAD;
        return false;
    }
    // The last argument turns parse exceptions off; bad text gives a discarded value, which
    // is_object() refuses below.
    nlohmann::ordered_json message = nlohmann::ordered_json::parse(
        buffer.begin(), buffer.begin() + static_cast<long>(end), nullptr, false);
    // Erased before the check, so a bad line is reported once and the next call goes on with the
    // line after it.
    buffer.erase(0, end + 1);
    if (!message.is_object()) {
        result = RESULT_BAD;
        return false;
    }
    pending.push_back(std::move(message));
    return true;
}
