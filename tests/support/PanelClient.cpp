/*
 * Talks to a Unix stream socket in lines of JSON, turning a byte stream without message limits
 * into one parsed value per call. Received bytes collect in a buffer until a newline completes a
 * line; next() does all the reading, and the greeting, answers and the wait for the end are built
 * on it. Once the peer has ended the connection, lines already buffered can still be taken.
 */
#include "tests/support/PanelClient.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "tests/support/TestEnv.h"

namespace testenv {

::testing::AssertionResult PanelClient::connectOnly(const std::string& socketPath) {
    // Drops an earlier connection with its unread bytes, so that they cannot be taken for lines of
    // the new one.
    close();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as the field is refused too, since the terminating null copied below needs a
    // byte.
    if (socketPath.size() >= sizeof(address.sun_path))
        return ::testing::AssertionFailure() << "socket path too long: " << socketPath;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return ::testing::AssertionFailure() << "socket: " << std::strerror(errno);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // Saved first, because closing the descriptor may change errno.
        const int error = errno;
        close();
        return ::testing::AssertionFailure()
               << "connect " << socketPath << ": " << std::strerror(error);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult PanelClient::connect(const std::string& socketPath) {
    ::testing::AssertionResult connected = connectOnly(socketPath);
    if (!connected) return connected;
    hello_ = next();
    // The discarded check has to come first: value() throws on anything that is not an object.
    if (hello_.is_discarded() || hello_.value("class", "") != "hello")
        return ::testing::AssertionFailure() << "no greeting: " << hello_.dump();
    return ::testing::AssertionSuccess();
}

// Resets only the state of the connection; the greeting, events and rest keep what they hold.
void PanelClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer.clear();
    ended = false;
}

bool PanelClient::sendLine(const std::string& text) {
    const std::string line = text + "\n";
    size_t done = 0;
    while (done < line.size()) {
        // A stream socket may take only part of the line, so the loop goes on from done.
        // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that would kill the
        // test.
        const ssize_t sent = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

bool PanelClient::takeLine(std::string& line) {
    const size_t end = buffer.find('\n');
    if (end == std::string::npos) return false;
    line = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    return true;
}

nlohmann::json PanelClient::next(int timeoutMs) {
    const auto start = Clock::now();
    std::string line;
    // The buffer is looked at before the clock and the end flag, so even next(0) hands out a line
    // that is already complete.
    while (!takeLine(line)) {
        const int left = timeoutMs - static_cast<int>(msSince(start));
        if (ended || fd_ < 0 || left <= 0)
            return nlohmann::json(nlohmann::json::value_t::discarded);
        pollfd readable{fd_, POLLIN, 0};
        if (poll(&readable, 1, left) <= 0) continue;
        char chunk[8192];
        const ssize_t got = recv(fd_, chunk, sizeof(chunk), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ended = true;
            continue;
        }
        buffer.append(chunk, static_cast<size_t>(got));
    }
    // Parsing without exceptions: a line that is not JSON also comes back as discarded.
    return nlohmann::json::parse(line, nullptr, false);
}

// One deadline covers the whole wait, however many events come before the answer.
nlohmann::json PanelClient::nextAnswer(int timeoutMs) {
    const auto start = Clock::now();
    for (;;) {
        const int left = timeoutMs - static_cast<int>(msSince(start));
        // With no time left this still passes 0, which takes buffered lines without waiting.
        nlohmann::json line = next(std::max(left, 0));
        if (line.is_discarded()) return line;
        const std::string kind = line.value("class", "");
        if (kind == "answer" || kind == "error") return line;
        events.push_back(line);
    }
}

// Nothing ties the answer to the request but the order, so an earlier answer left unread would be
// returned here.
nlohmann::json PanelClient::ask(const nlohmann::json& request, int timeoutMs) {
    if (!send(request)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nextAnswer(timeoutMs);
}

bool PanelClient::waitForClose(int timeoutMs) {
    const auto start = Clock::now();
    while (!ended) {
        const int left = timeoutMs - static_cast<int>(msSince(start));
        if (left <= 0) return false;
        // A discarded value here means time ran out or the connection ended; the loop's two checks
        // tell which.
        nlohmann::json line = next(left);
        if (!line.is_discarded()) rest.push_back(line);
    }
    // Whatever complete lines came before the end.
    for (nlohmann::json line = next(0); !line.is_discarded(); line = next(0)) rest.push_back(line);
    return true;
}

}  // namespace testenv
