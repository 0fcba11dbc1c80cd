#pragma once

#include <map>
#include <set>
#include <string>
#include <systemd/sd-event.h>
#include <vector>

#include "app/core/Log.h"
#include "app/core/Reply.h"
#include "app/core/cFrontEnd.h"
#include "app/core/cLineListener.h"
#include "app/core/cPanelLine.h"
#include "app/core/cPanelState.h"
#include "app/core/cPowerOffLatch.h"
#include "app/core/cStatusRounds.h"
#include "app/protocol/Request.h"
#include "app/protocol/Result.h"

#include "panel/PanelEvent.h"
#include "panel/cPanelEventSink.h"

// What the panel's requests do, with no JSON, no socket and no client of its own: it serves a
// typed request for a caller (its front end's owner key, whether it may change the panel)
// through a typed reply, and hands every event of the line to its sinks. It holds the query
// rounds, the power-off latch, the panel's state and what was set up on the sub-CPU; it asks
// the line (cPanelLine) for its state and hands it the packets of each request, and hears from
// the line keeper what happens (cLineListener). Each request's effect is one case of one visit
// over the request; a request that has none does not compile. Loop only.
class cPanelCore : public cLineListener {
  public:
    struct Options {
        // The switch scan's lines, as the bring-up sets it up.
        int scanLines = 8;
        // The version status gives as the daemon's.
        std::string version;
        core::Log log;
    };

    // Who makes a request: its front end's key for the requests it leaves waiting (one
    // request in turn at a time each), whether it may change the panel, and its front end
    // (not owned; may be null for a caller that cannot watch).
    struct Caller {
        int owner = 0;
        bool admin = false;
        cFrontEnd* front = nullptr;
    };

    cPanelCore(cPanelLine& line, const Options& options);
    ~cPanelCore() override;

    cPanelCore(const cPanelCore&) = delete;
    cPanelCore& operator=(const cPanelCore&) = delete;

    // Its timer on the loop (which must outlive it). False, with the reason, when it could not
    // be made.
    bool start(sd_event* loop, std::string& problem);
    // A request stored by an earlier run in the file beside the socket latches at once.
    bool attachPowerOffStore(int dirFd, const std::string& name, std::string& problem);

    // A key for one more owner, never given out before: the front ends' keys cannot collide.
    int newOwner() { return nextOwner++; }
    // Every event (the sub-CPU's messages, the line going down and coming up) goes to each
    // sink, in the order they were added, after the core's own. The sink (not owned) must
    // outlive the core's use of it.
    void addSink(cPanelEventSink* sink) { sinks.push_back(sink); }
    // A front end whose clients status counts (not owned; it must outlive the core).
    void addFrontEnd(const cFrontEnd* front) { fronts.push_back(front); }

    // Serves one checked request, whichever front end read it: its rights, then what it does.
    // Its result goes to reply once, at once or later on the loop.
    void serve(const Caller& caller, const protocol::Request& request, core::Reply reply,
               long long nowMs);
    // The owner went: its waiting requests are dropped, their replies never told.
    void forget(int owner);

    // What status and the greeting tell.
    protocol::InfoResult infoResult() const;
    protocol::StatusResult statusResult() const;
    bool waitsForPowerOff(int owner) const { return powerOff.waits(owner); }

    // After every dispatch of the loop: the queries that are complete (their replies came, or
    // they were empty) are answered; and the timer set for the next one's end.
    void answerFinishedQueries(long long nowMs);
    void sync();

    // cLineListener
    void lineEvent(const panel::Event& event) override;
    void lineSetUp(const std::string& source, int switchLines) override;
    void lineBatchDone(long long nowMs) override;
    void lineWritten(long long nowMs) override;
    void lineWritesLost(const std::string& code, const std::string& message) override;
    void lineSubcpuSettled(long long nowMs) override;

  private:
    struct Serve;

    // The request served as its type says; the rights are checked.
    void serveChecked(const Caller& caller, const protocol::Request& request, core::Reply reply,
                      long long nowMs);
    // Whether a request that needs the sub-CPU goes on now: the line is up and the sub-CPU
    // answered; held while the bring-up still asks it; else refused with the reason.
    bool subcpuServes(const Caller& caller, const protocol::Request& request,
                      const core::Reply& reply);
    void startQuery(int owner, const protocol::QueryRequest& query, core::Reply reply,
                    long long nowMs);
    // A change's packets through the line, and what it leaves set up on the sub-CPU once it
    // went out or was queued; answered when its packets have gone out.
    void change(int owner, const cPanelLine::Packets& packets, const std::function<void()>& noted,
                core::Reply reply);
    void waitPowerOff(int owner, const core::Reply& reply);
    void clearPowerOff(const core::Reply& reply);
    // What a scan request or the bring-up started or stopped, for status.
    void noteScan(const std::string& source, bool start);
    void resumeAwaiting(long long nowMs);

    cPanelLine& line;
    const Options options;
    sd_event_source* pRoundsTimer = nullptr;
    int nextOwner = 1;

    cStatusRounds rounds;
    // The sub-CPU's power-off request, from its arrival (now or before a restart) until
    // clear-poweroff.
    cPowerOffLatch powerOff;
    // The state a watch may start with; before the front ends' sinks, so that it holds an
    // event by the time a watch has seen it.
    cPanelState panelState;
    std::vector<cPanelEventSink*> sinks;
    std::vector<const cFrontEnd*> fronts;

    // Requests that need the sub-CPU, held while the bring-up asks it, by owner.
    struct Awaiting {
        Caller caller;
        protocol::Request request;
        core::Reply reply;
    };
    std::map<int, Awaiting> awaiting;
    // Requests whose packets wait in the line's queue: a change's reply, or a query's (its
    // round answers it).
    struct WaitingWrite {
        int owner = 0;
        core::Reply reply;
        unsigned long long end = 0;
        int query = 0;  // the round's query, or 0 for a change
    };
    std::vector<WaitingWrite> waitingWrites;

    // For status: when the core started (monotonic), the switch scan's lines and the scan
    // sources started.
    long long startedAtMs = 0;
    int scanLines = 0;
    std::set<std::string> startedSources;
};
