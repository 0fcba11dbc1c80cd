#pragma once

#include <functional>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <vector>

#include "sim/LineReader.h"

namespace sim {

// The control endpoint: a Unix stream socket that takes commands one a line from any number
// of connections and answers each on the connection it came from. The simulator itself is
// the client a shell needs (--connect).
class ControlSocket {
  public:
    using Answer = std::function<std::string(const LineReader::Line&)>;

    ControlSocket() = default;
    // Closes every connection and removes the socket, unless something else took its path.
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    // Creates the socket at path, readable and writable by its owner only: whoever reaches
    // it can put any byte on the line. A stale socket there (nobody listening) is replaced;
    // anything else is left alone. Empty on success, else the reason.
    std::string listenAt(const std::string& path);

    // Appends what to poll for; serve() takes the same entries back after poll().
    void addPollFds(std::vector<pollfd>& fds) const;
    void serve(const pollfd* fds, const Answer& answer);

  private:
    struct Client {
        int fd = -1;
        LineReader reader;
        std::string out;  // answers the client has not taken yet
        bool closing = false;
    };

    void acceptClient();
    void serveClient(Client& client, short revents, const Answer& answer);
    static void flush(Client& client);

    int listenFd = -1;
    std::string socketPath;
    ino_t socketInode = 0;
    std::vector<Client> clients;
};

// Client side: sends one command (the words, joined), or each line of standard input, and
// prints each answer. The exit status: 0 when every answer was ok, 1 otherwise.
int runControlClient(const std::string& path, const std::vector<std::string>& words);

}  // namespace sim
