#include "sim/ControlSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/UnixSocketAddress.h"

namespace sim {

namespace {

constexpr size_t kMaxClients = 16;
// A client that lets this many bytes of answers pile up is not reading them.
constexpr size_t kMaxUnread = 64 * 1024;
// The simulator answers at once; this only bounds a client against a stopped simulator.
constexpr int kAnswerTimeoutMs = 10000;

// Reads errno itself, so it has to be called before anything else can overwrite the failed call's
// value.
std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

int connectTo(const std::string& path) {
    sockaddr_un address;
    if (!unixSocketAddress(path, address)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // With MSG_NOSIGNAL a peer that has gone gives EPIPE here instead of a SIGPIPE that would
        // end the process. One call may send only part, hence the loop.
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The next line from the simulator, or why there is none.
bool receiveLine(int fd, std::string& pending, std::string& line, std::string& problem) {
    for (;;) {
        // Looks in pending before reading: one read can bring more than a line, and what follows
        // the newline is kept there for the next call.
        size_t end = pending.find('\n');
        if (end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return true;
        }
        pollfd waitFor{fd, POLLIN, 0};
        // The limit holds for each wait, so part of a line starts it afresh.
        int ready = poll(&waitFor, 1, kAnswerTimeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            problem = "no answer within " + std::to_string(kAnswerTimeoutMs / 1000) + " s";
            return false;
        }
        char buffer[1024];
        ssize_t n = ready < 0 ? -1 : read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            problem = n == 0 ? "the simulator closed the connection" : failure("read");
            return false;
        }
        pending.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

ControlSocket::~ControlSocket() {
    for (Client& client : clients) close(client.fd);
    if (listenFd < 0) return;
    close(listenFd);
    struct stat now {};
    // Removes the path only if it still names the socket created here. Comparing the inode spares
    // a file that has since taken its place.
    if (lstat(socketPath.c_str(), &now) == 0 && now.st_ino == socketInode)
        unlink(socketPath.c_str());
}

std::string ControlSocket::listenAt(const std::string& path) {
    sockaddr_un address;
    if (!unixSocketAddress(path, address)) return "control socket path '" + path + "' is too long";
    struct stat existing {};
    if (lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) return path + " exists and is not a socket";
        int other = connectTo(path);
        if (other >= 0) {
            close(other);
            return path + " is in use: another simulator listens there";
        }
        unlink(path.c_str());
    }
    listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd < 0) return failure("socket");
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        return failure("bind " + path);
    socketPath = path;
    struct stat created {};
    if (lstat(path.c_str(), &created) != 0) return failure("stat " + path);
    socketInode = created.st_ino;
    // Before listen(): nobody can connect while the mode is still the umask's.
    if (chmod(path.c_str(), 0600) != 0) return failure("chmod " + path);
    if (listen(listenFd, static_cast<int>(kMaxClients)) != 0) return failure("listen");
    return {};
}

void ControlSocket::addPollFds(std::vector<pollfd>& fds) const {
    if (listenFd < 0) return;
    fds.push_back({listenFd, POLLIN, 0});
    // POLLOUT is requested only while answers are waiting; an idle socket is nearly always
    // writable and would wake every poll at once.
    for (const Client& client : clients)
        fds.push_back(
            {client.fd, static_cast<short>(client.out.empty() ? POLLIN : POLLIN | POLLOUT), 0});
}

void ControlSocket::serve(const pollfd* fds, const Answer& answer) {
    if (listenFd < 0) return;
    // The entries follow addPollFds: the listener, then the clients in order.
    for (size_t i = 0; i < clients.size(); ++i) {
        // Entry 0 is the listener, so client i has entry i + 1. Clients are only marked as closing
        // in this loop, since erasing one would shift the rest against their entries.
        if (fds[1 + i].revents != 0) serveClient(clients[i], fds[1 + i].revents, answer);
    }
    clients.erase(std::remove_if(clients.begin(), clients.end(),
                                 [](const Client& c) {
                                     // remove_if applies the predicate exactly once to each
                                     // element, so each descriptor is closed once.
                                     if (c.closing) close(c.fd);
                                     return c.closing;
                                 }),
                  clients.end());
    // Accepted last, because a new client has no entry in fds. One is taken per round; others
    // still waiting make the next poll return again.
    if (fds[0].revents & POLLIN) acceptClient();
}

void ControlSocket::acceptClient() {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (clients.size() >= kMaxClients) {
        // The client is told why before the close, and the line has the form of an answer, so its
        // receiveLine can print it.
        sendAll(fd, "error: too many connections\n");
        close(fd);
        return;
    }
    Client client;
    client.fd = fd;
    clients.push_back(std::move(client));
}

void ControlSocket::serveClient(Client& client, short revents, const Answer& answer) {
    if (revents & POLLOUT) flush(client);
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        std::vector<LineReader::Line> lines;
        // The lines that arrived are answered even when this returns false, and the client is
        // marked for closing only after the flush.
        const bool open = client.reader.readFrom(client.fd, lines);
        for (const LineReader::Line& line : lines) client.out += answer(line) + "\n";
        flush(client);
        // A client that has said all it will still gets the answers that fit now.
        if (!open) client.closing = true;
    }
    if (client.out.size() > kMaxUnread) client.closing = true;
}

void ControlSocket::flush(Client& client) {
    while (!client.out.empty()) {
        ssize_t n = send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // The socket's buffer is full: the rest stays in out, and addPollFds then asks for
        // POLLOUT.
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {
            client.closing = true;
            return;
        }
        client.out.erase(0, static_cast<size_t>(n));
    }
}

int runControlClient(const std::string& path, const std::vector<std::string>& words) {
    int fd = connectTo(path);
    if (fd < 0) {
        std::fprintf(stderr, "vantorel-subcpu-sim: %s\n", failure("connect " + path).c_str());
        return 1;
    }
    int status = 0;
    std::string pending;
    auto exchange = [&](const std::string& command) {
        std::string answer, problem;
        if (!sendAll(fd, command + "\n") || !receiveLine(fd, pending, answer, problem)) {
            std::fprintf(stderr, "vantorel-subcpu-sim: %s\n",
                         problem.empty() ? failure("send").c_str() : problem.c_str());
            return false;
        }
        std::printf("%s\n", answer.c_str());
        std::fflush(stdout);
        if (answer != "ok" && answer.compare(0, 3, "ok ") != 0) status = 1;
        return true;
    };
    if (!words.empty()) {
        std::string command;
        for (const std::string& word : words) command += (command.empty() ? "" : " ") + word;
        if (!exchange(command)) status = 1;
    } else {
        for (std::string line; std::getline(std::cin, line);) {
            if (!exchange(line)) {
                status = 1;
                break;
            }
        }
    }
    close(fd);
    return status;
}

}  // namespace sim
