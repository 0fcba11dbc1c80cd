#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "app/client/cPaneldClient.h"
#include "app/client/cPaneldConnector.h"

namespace panelctl {

// One subcommand's conversation with vantorel-paneld. open() decides between the daemon and
// the line by the client library's rule (cPaneldConnector): a daemon that greets is used (unless
// --direct was given), a full one or one without the line is asked again within the
// subcommand's budget, and nothing behind the socket means the line.
class cDaemonSession {
  public:
    enum eOpen {
        DAEMON_NONE,    // no daemon: open the line
        DAEMON_UP,      // connected, greeting read
        DAEMON_FAILED,  // a socket answered but cannot be used; reported
    };

    // How long an answer may take: a round's own wait after its last request (up to 5 s),
    // and a loaded host or a busy daemon (other clients' rounds first) adds to it.
    static constexpr int kAnswerWaitMs = 10000;

    explicit cDaemonSession(const char* command);
    virtual ~cDaemonSession() = default;

    // waiter: a job without end, which waits for a full daemon for ever and does not need
    // the daemon to have the line.
    eOpen open(bool waiter = false);

    // Asks and waits for the answer. False after an error line names what went wrong (the
    // daemon's error, or the connection lost or silent), which ends the subcommand with
    // status 1. With orNoAnswer, the daemon's no-answer error is returned as the answer, for
    // the caller to say what did not answer.
    bool ask(nlohmann::ordered_json request, nlohmann::ordered_json& answer,
             bool orNoAnswer = false);

    cPaneldClient& client() { return paneldClient; }
    cPaneldConnector& connector() { return paneldConnector; }
    const std::string& socket() const { return paneldConnector.socket(); }
    // The line the daemon serves, from its greeting.
    std::string device() const;
    // Whether the daemon said in its greeting that it has the line (one that does not say has).
    bool lineUp() const;

    // Added to a failure to bring the line up: a socket the user named had no daemon behind it.
    static const std::string& lineFailureNote();

  private:
    const char* commandName;
    cPaneldConnector paneldConnector;
    cPaneldClient paneldClient;
};

}  // namespace panelctl
