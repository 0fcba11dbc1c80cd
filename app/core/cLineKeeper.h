#pragma once

#include <string>
#include <systemd/sd-event.h>
#include <vector>

#include "app/core/cLateHandshake.h"
#include "app/core/cLineListener.h"
#include "app/core/cLineNotes.h"
#include "app/core/cOutboundQueue.h"
#include "app/core/cPacketFeed.h"
#include "app/core/cPanelLine.h"

#include "panel/PanelEvent.h"
#include "panel/cBringUp.h"
#include "panel/cSubcpuLink.h"

// The line to the sub-CPU, kept on an sd-event loop that it never holds up: opened and locked
// (a line that another program holds is tried again on a timer, for as long as the options
// allow), the receive thread started, whose events reach the loop through the feed, the
// bring-up run as timers (cBringUp), a silent sub-CPU asked again now and then, the outbound
// queue written as the line takes bytes, a line that takes none for kStallMs counted as down,
// and a line that hangs up opened again once it is back. It tells the core what happens
// (cLineListener) and its owner what to say (cLineNotes); the core asks it for the line's state
// and hands it the packets of its requests (cPanelLine).
//
// The daemon keeps its line this way, and so does a toolbox that has the line itself; their
// options differ only where their jobs do. Loop only, but for the receive thread behind the
// feed.
class cLineKeeper : public cPanelLine {
  public:
    // How often a line that hung up is looked for again, and a line that another program
    // holds is tried again (flock has no wait that a loop can give up).
    static constexpr long long kReopenRetryMs = 100;
    static constexpr long long kLockRetryMs = 500;
    // A line that takes none of the queued bytes this long has stalled: the requests that wait
    // on it fail, and it counts as down until it takes bytes again.
    static constexpr long long kStallMs = 2000;
    // The receive thread's read gives up this often on a quiet line, so that it turns (and
    // beats) even then; a heartbeat older than kHeartbeatStaleMs is a dead or stuck thread.
    static constexpr int kReadWaitMs = 1000;
    static constexpr long long kHeartbeatStaleMs = 5000;

    struct Options {
        std::string device;
        // How long a line that another program holds is waited for at the start (less than 0:
        // until it is free), and how often it is tried meanwhile.
        long long lockWaitMs = -1;
        long long lockRetryMs = kLockRetryMs;
        // A line that hangs up is opened again once it is back and brought up anew; without,
        // the hang-up is only told (a line event) and the line left as it is.
        bool reopen = true;
        cBringUp::Plan bringUp;
        // A sub-CPU that answered none of the bring-up's requests is asked again, less and
        // less often (cLateHandshake).
        bool askLate = true;
    };

    // The listener and the notes (not owned) must outlive the keeper.
    cLineKeeper(const Options& options, cLineListener& listener, cLineNotes& notes);
    ~cLineKeeper() override;

    cLineKeeper(const cLineKeeper&) = delete;
    cLineKeeper& operator=(const cLineKeeper&) = delete;

    // Its sources on the loop (which must outlive them), then the first try at the line.
    // False, with the reason, when they could not be made.
    bool start(sd_event* loop, long long nowMs, std::string& problem);
    // Each source's time and events from the state the last callback left; the loop's owner
    // calls it after every dispatch.
    void sync();
    // The first open gave no line (cLineNotes::lineFailed said why): nothing more is tried.
    bool failed() const { return gaveUp; }
    // Whether the receive thread shows that it turns: a watchdog keeps the service alive only
    // while it does. True while no line is open: the keeper then waits, as it should.
    bool alive(long long nowMs) const;
    // The receive thread ended and the line closed at once (it is handed to another program),
    // what it had read told first; nothing is opened again.
    void close(long long nowMs);
    // The last write's errno, when a write failed.
    int lastWriteErrno() const { return outbound.lastErrno(); }

    // cPanelLine
    const std::string& device() const override { return options.device; }
    bool up() const override { return lineOpen && !stalled; }
    const std::string& downWhy() const override { return why; }
    double changedAt() const override { return changedAtS; }
    unsigned long long droppedBytes() const override;
    eSubcpu subcpu() const override;
    protocol::SubcpuVersion version() const override;
    long long askAgainMs() const override { return late.pauseMs(); }
    // One queue for every owner, in the order the packets came.
    bool send(int owner, const Packets& packets, unsigned long long& end,
              protocol::ErrorResult& error) override;
    unsigned long long writtenPosition() const override { return outbound.writtenPosition(); }
    size_t queuedBytes() const override { return outbound.queuedBytes(); }
    size_t roomBytes() const override { return outbound.roomBytes(); }

  private:
    bool addSources(std::string& problem);
    void tryLine(long long nowMs);
    // The line could not be opened: a wait, or the end at the start.
    void notOpened(long long nowMs);
    // A line is open: its receive thread and the bring-up.
    void opened(long long nowMs);
    void takeEvents(long long nowMs);
    void lineWritable(uint32_t events, long long nowMs);
    void bringUpStep(long long nowMs);
    void lateStep(long long nowMs);
    void scanSetUp();
    void flush(long long nowMs);
    void stall();
    void hungUp(long long nowMs);
    void down(const std::string& reason, const std::string& downWhy);
    void lineEvent(panel::Message message);
    void syncLineSource();
    void dropLineSource();

    const Options options;
    cLineListener& listener;
    cLineNotes& notes;
    sd_event* pLoop = nullptr;
    sd_event_source* pFeedSource = nullptr;
    // The line, watched for room while bytes wait for it; made anew for each open line.
    sd_event_source* pLineSource = nullptr;
    // One timer each: the line's retry, the bring-up's waits, the late requests, the stall.
    sd_event_source* pRetryTimer = nullptr;
    sd_event_source* pBringUpTimer = nullptr;
    sd_event_source* pLateTimer = nullptr;
    sd_event_source* pStallTimer = nullptr;

    // The feed and the queue outlive the link, whose receive thread and driver use them.
    cPacketFeed feed;
    cOutboundQueue outbound;
    cSubcpuLink link;
    cBringUp bringUp;
    cLateHandshake late;
    // The line is open and its receive thread runs.
    bool lineOpen = false;
    // It is open, but took none of the bytes it was given for kStallMs.
    bool stalled = false;
    bool everOpened = false;
    bool gaveUp = false;
    bool closed = false;
    // The line's descriptor reported a hang-up: not polled again before the reopen.
    bool hangupSeen = false;
    long long firstTryMs = -1;
    long long openedAtMs = -1;
    long long retryAtMs = -1;
    long long bringUpAtMs = -1;
    // Why the line is not up, as no-link says it; empty while it is.
    std::string why;
    double changedAtS = 0;
    // The feed's last batch, kept for its room.
    std::vector<panel::Event> batch;
};
