#pragma once

#include <deque>
#include <memory>
#include <string>
#include <systemd/sd-event.h>

#include "app/client/cPaneldSession.h"
#include "app/core/cFrontEnd.h"
#include "app/core/cLineKeeper.h"
#include "app/core/cLineNotes.h"
#include "app/core/cPanelCore.h"
#include "app/panelctl/cPanelAccess.h"
#include "app/protocol/EventFilter.h"

#include "panel/cPanelEventSink.h"

namespace panelctl {

// The panel on the line, in this process: the daemon's own core and line keeper on an
// sd-event loop of their own, driven here until the request's result comes. The line is
// opened and locked (a held line waited for as the subcommand allows, after a line that says
// so), the receive thread started, the bring-up run; its faults are said in the toolbox's
// words. A waiter keeps looking for a daemon to hand the line and the wait to.
class cDirectAccess : public cPanelAccess,
                      private cLineNotes,
                      private cFrontEnd,
                      private cPanelEventSink {
  public:
    // The session is for the waiter's look for a daemon; noDaemon, if any, is said when the
    // line fails too (the user may have mistyped the socket).
    cDirectAccess(const char* command, std::unique_ptr<cPaneldSession> session, const Needs& needs,
                  const std::string& noDaemon);
    ~cDirectAccess() override;

    cDirectAccess(const cDirectAccess&) = delete;
    cDirectAccess& operator=(const cDirectAccess&) = delete;

    bool holdsState() const override { return false; }
    const std::string& socket() const override { return session->socket(); }
    std::string device() const override { return keeper.device(); }
    eReady ready() override;
    bool ask(const protocol::Request& request, protocol::Result& result) override;
    int refused(const protocol::ErrorResult& error) override;
    void sayUnanswered(const protocol::InfoResult&) override {}
    int eventFd() const override;
    eNext nextEvent(panel::Event& event) override;
    int waitPowerOff() override;

  private:
    static cLineKeeper::Options keeperOptions(const Needs& needs);
    bool startLoop();
    // One turn of the loop, waiting for its next event.
    bool turn();
    void afterDispatch();
    void lookForDaemon();

    // cLineNotes: the toolbox's words.
    void lineTaken(const std::string& fault) override;
    void lineFailed(const std::string& fault) override;
    void lineHungUp(const std::string& reason) override;
    void writeFailed(const std::string& why, int error) override;
    void watchFailed(const std::string& why) override;
    void subcpuSilent() override;
    // cFrontEnd: the one watch of this process.
    void watchStarted(int owner, const protocol::MonitorRequest& request,
                      const std::vector<panel::Event>& initial) override;
    void watchEnded(int owner) override;
    size_t clients() const override { return 1; }
    size_t watches() const override { return watching ? 1 : 0; }
    // cPanelEventSink: the watch's events, kept for nextEvent().
    void panelEvent(const panel::Event& event) override;

    const std::string command;
    const std::unique_ptr<cPaneldSession> session;
    const Needs needs;
    const std::string noDaemonText;
    sd_event* pLoop = nullptr;
    sd_event_source* pPostSource = nullptr;
    sd_event_source* pLookoutTimer = nullptr;
    // The keeper before the core it tells, so that the core goes first.
    cLineKeeper keeper;
    cPanelCore core;
    const int owner;
    bool started = false;
    eReady state = NO_LINE;
    // What a failed write is said as.
    std::string writeFault;
    // The line hung up once: what follows is said no more.
    bool hungUp = false;
    bool toldTaken = false;
    bool handedOver = false;
    bool watching = false;
    protocol::EventFilter filter;
    bool withPackets = false;
    std::deque<panel::Event> events;
};

}  // namespace panelctl
