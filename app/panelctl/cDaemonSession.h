#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "app/client/cPaneldClient.h"

namespace panelctl {

// One subcommand's conversation with vantorel-paneld. open() decides between the daemon and
// the line: a daemon is used when its socket accepts a connection (and --direct was not
// given); otherwise the subcommand opens the line as it always did.
class cDaemonSession {
  public:
    enum eOpen {
        DAEMON_NONE,    // no daemon: open the line
        DAEMON_UP,      // connected, greeting read
        DAEMON_FAILED,  // connected, but it did not greet; reported
    };

    // How long an answer may take: a round's own wait is 50 ms after its last request, but a
    // loaded host or a busy daemon (other clients' rounds first) adds to it.
    static constexpr int kAnswerWaitMs = 10000;

    explicit cDaemonSession(const char* command) : commandName(command) {}
    virtual ~cDaemonSession() = default;

    eOpen open();
    // Connects again, for a wait that outlives the daemon; true once it greeted.
    bool reconnect();

    // Asks and waits for the answer. False after an error line names what went wrong (the
    // daemon's error, or the connection lost or silent), which ends the subcommand with
    // status 1. With orNoAnswer, the daemon's no-answer error is returned as the answer, for
    // the caller to say what did not answer.
    bool ask(nlohmann::ordered_json request, nlohmann::ordered_json& answer,
             bool orNoAnswer = false);

    cPaneldClient& client() { return paneldClient; }
    const std::string& socket() const { return socketFile; }
    // The line the daemon serves, from its greeting.
    std::string device() const;

  private:
    const char* commandName;
    std::string socketFile;
    cPaneldClient paneldClient;
};

}  // namespace panelctl
