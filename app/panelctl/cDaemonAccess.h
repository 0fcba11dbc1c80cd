#pragma once

#include <memory>
#include <string>

#include "app/client/cPaneldSession.h"
#include "app/panelctl/cPanelAccess.h"

namespace panelctl {

// The panel through vantorel-paneld: the typed requests asked of the daemon by the client
// library, its errors said as the daemon's ("... (the daemon's no-link)"), its events read
// from the connection.
class cDaemonAccess : public cPanelAccess {
  public:
    // How long an answer may take: a round's own wait after its last request (up to 5 s),
    // and a loaded host or a busy daemon (other clients' rounds first) adds to it.
    static constexpr int kAnswerWaitMs = 10000;

    // The session has found a daemon that greeted.
    cDaemonAccess(const char* command, std::unique_ptr<cPaneldSession> session, const Needs& needs);

    bool holdsState() const override { return true; }
    const std::string& socket() const override { return session->socket(); }
    std::string device() const override;
    eReady ready() override;
    bool ask(const protocol::Request& request, protocol::Result& result) override;
    int refused(const protocol::ErrorResult& error) override;
    void sayUnanswered(const protocol::InfoResult& info) override;
    int eventFd() const override { return session->fd(); }
    eNext nextEvent(panel::Event& event) override;
    int waitPowerOff() override;

  private:
    std::string lineGone() const;

    const std::string command;
    const std::unique_ptr<cPaneldSession> session;
    const Needs needs;
};

}  // namespace panelctl
