#pragma once

#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/types.h>

#include "app/protocol/ProtocolNames.h"

// A client of vantorel-paneld, the daemon that owns the line to the sub-CPU: the Unix socket
// found and connected, the greeting read, requests sent with ids, and the daemon's lines read
// back one JSON object at a time, members in the daemon's order, every wait bounded by the
// caller. No exception leaves it. The client library's JSON transport, inside its typed face
// (cPaneldSession), which is what programs use.
class cPaneldClient {
  public:
    static constexpr const char* kDefaultSocket = protocol::kDefaultSocket;
    static constexpr const char* kSocketVariable = protocol::kSocketVariable;

    // Where the daemon listens: the path given, else the environment's, else the default.
    static std::string socketPath(const std::string& given);

    enum eResult {
        RESULT_OK,
        RESULT_TIMEOUT,  // nothing complete within the wait
        RESULT_CLOSED,   // the daemon closed the connection (or it broke)
        RESULT_BAD,      // a line that is no JSON object, or longer than any the daemon sends
    };

    // What went wrong, in words, for a result other than RESULT_OK.
    static std::string resultText(eResult result);

    cPaneldClient() = default;
    virtual ~cPaneldClient();

    cPaneldClient(const cPaneldClient&) = delete;
    cPaneldClient& operator=(const cPaneldClient&) = delete;

    // Connects to the socket at path. False, with errno set, when nothing accepts a
    // connection there: no socket, or no daemon behind it.
    bool connect(const std::string& path);
    // Takes a socket that is already connected (a socket pair's end), closed with this client.
    void adopt(int connectedFd);
    // The user the process at the other end ran as when it listened (its socket's peer
    // credentials); -1 when not connected or not known.
    uid_t peerUid() const;
    // Reads the greeting, the daemon's first line, within timeoutMs.
    eResult readGreeting(int timeoutMs);
    const nlohmann::ordered_json& greeting() const { return greetingObject; }

    // Sends one request with the next id (set in request). False, with errno set, when it
    // could not be written whole.
    bool send(nlohmann::ordered_json& request);
    // The next object from the daemon, within timeoutMs (less than 0: no bound).
    eResult next(nlohmann::ordered_json& message, int timeoutMs);
    // Sends request and waits within timeoutMs for its answer or error; what comes before it
    // (events) stays for next().
    eResult ask(nlohmann::ordered_json request, nlohmann::ordered_json& answer, int timeoutMs);
    // Waits within timeoutMs for the answer or error to the request sent with this id.
    eResult await(const nlohmann::ordered_json& id, nlohmann::ordered_json& answer, int timeoutMs);

    // Readable when the daemon has sent something; next() with no wait then takes it.
    int fd() const { return socketFd; }
    bool hasPending() const { return !pending.empty(); }
    void close();

  private:
    // Reads what the socket has, within timeoutMs; false on time-out or end (result says).
    bool readMore(int timeoutMs, eResult& result);
    // Takes one complete line from the buffer into pending; false when there is none.
    bool takeLine(eResult& result);

    int socketFd = -1;
    std::string buffer;
    std::deque<nlohmann::ordered_json> pending;
    long long nextId = 1;
    nlohmann::ordered_json greetingObject;
};
