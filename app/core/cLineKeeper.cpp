#include "app/core/cLineKeeper.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>
#include <variant>

#include "app/core/LoopTimers.h"
#include "app/protocol/ProtocolNames.h"

#include "panel/SubcpuLink.h"

#include "base/cCurTime.h"

namespace {

using core::armTimer;

long long monotonicMs() { return cCurTime::getMonotonicMs(); }

double unixSeconds(const timespec& at) {
    return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec / 1000) / 1e6;
}

}  // namespace

cLineKeeper::cLineKeeper(const Options& opts, cLineListener& lineListener, cLineNotes& lineNotes)
    : options(opts), listener(lineListener), notes(lineNotes), bringUp(opts.bringUp) {
    link.setDevicePath(options.device);
    why = options.device + " is not open yet";
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    changedAtS = unixSeconds(now);
}

cLineKeeper::~cLineKeeper() {
    // The sources go before what they watch: a source whose descriptor is closed first cannot
    // leave the loop's epoll set.
    dropLineSource();
    for (sd_event_source* source :
         {pFeedSource, pRetryTimer, pBringUpTimer, pLateTimer, pStallTimer}) {
        sd_event_source_disable_unref(source);
    }
    // The link's destructor then joins the receive thread before the feed goes.
}

bool cLineKeeper::start(sd_event* loop, long long nowMs, std::string& problem) {
    pLoop = loop;
    if (feed.fd() < 0) {
        problem = std::string("cannot make the receive thread's event descriptor: ") +
                  std::strerror(errno);
        return false;
    }
    if (!addSources(problem)) return false;
    firstTryMs = nowMs;
    tryLine(nowMs);
    return true;
}

bool cLineKeeper::addSources(std::string& problem) {
    int result = sd_event_add_io(
        pLoop, &pFeedSource, feed.fd(), EPOLLIN,
        [](sd_event_source*, int, uint32_t, void* self) {
            static_cast<cLineKeeper*>(self)->takeEvents(monotonicMs());
            return 0;
        },
        this);
    // Events first: a reply that is already here must not miss its query's end.
    if (result >= 0)
        result = sd_event_source_set_priority(pFeedSource, SD_EVENT_PRIORITY_IMPORTANT);
    const auto timer = [this, &result](sd_event_source** source, sd_event_time_handler_t handler) {
        if (result >= 0) result = core::addTimer(pLoop, source, handler, this);
    };
    timer(&pRetryTimer, [](sd_event_source*, uint64_t, void* self) {
        static_cast<cLineKeeper*>(self)->tryLine(monotonicMs());
        return 0;
    });
    timer(&pBringUpTimer, [](sd_event_source*, uint64_t, void* self) {
        static_cast<cLineKeeper*>(self)->bringUpStep(monotonicMs());
        return 0;
    });
    timer(&pLateTimer, [](sd_event_source*, uint64_t, void* self) {
        static_cast<cLineKeeper*>(self)->lateStep(monotonicMs());
        return 0;
    });
    timer(&pStallTimer, [](sd_event_source*, uint64_t, void* self) {
        static_cast<cLineKeeper*>(self)->stall();
        return 0;
    });
    if (result < 0) problem = std::string("cannot watch the line: ") + std::strerror(-result);
    return result >= 0;
}

void cLineKeeper::sync() {
    syncLineSource();
    armTimer(pRetryTimer, retryAtMs);
    armTimer(pBringUpTimer, bringUpAtMs);
    armTimer(pLateTimer, late.dueMs());
    armTimer(pStallTimer, lineOpen && !stalled && outbound.blockedSinceMs() >= 0
                              ? outbound.blockedSinceMs() + kStallMs
                              : -1);
}

void cLineKeeper::syncLineSource() {
    // The line only while bytes wait for it, or while it is stalled: its room is what the
    // loop waits for. A line that reported a hang-up is not watched again before the reopen.
    const bool watch = lineOpen && !hangupSeen && (stalled || !outbound.empty());
    if (!watch) {
        if (pLineSource != nullptr) sd_event_source_set_enabled(pLineSource, SD_EVENT_OFF);
        return;
    }
    if (pLineSource == nullptr) {
        const int added = sd_event_add_io(
            pLoop, &pLineSource, link.port().descriptor(), EPOLLOUT,
            [](sd_event_source*, int, uint32_t events, void* self) {
                static_cast<cLineKeeper*>(self)->lineWritable(events, monotonicMs());
                return 0;
            },
            this);
        if (added < 0) {
            pLineSource = nullptr;
            notes.watchFailed("cannot watch " + options.device + ": " + std::strerror(-added));
            return;
        }
    }
    sd_event_source_set_enabled(pLineSource, SD_EVENT_ON);
}

void cLineKeeper::dropLineSource() { pLineSource = sd_event_source_disable_unref(pLineSource); }

bool cLineKeeper::alive(long long nowMs) const {
    if (!lineOpen) return true;
    const long long beat = std::max(link.driver().heartbeatMs(), openedAtMs);
    return nowMs - beat <= kHeartbeatStaleMs;
}

void cLineKeeper::tryLine(long long nowMs) {
    retryAtMs = -1;
    hangupSeen = false;
    if (gaveUp || closed) return;
    // Never waits: a line that another program holds is tried again on a timer.
    if (!link.tryReopen()) {
        notOpened(nowMs);
        return;
    }
    opened(nowMs);
}

void cLineKeeper::notOpened(long long nowMs) {
    const cSerialPort& port = link.port();
    const bool taken = port.getOpenFault() == cSerialPort::OPEN_FAULT_LINE_TAKEN;
    const std::string fault = panel::openFaultText(port);
    dropLineSource();
    link.end();
    // A line that is not there at all at the start is the set-up's fault, not a wait; nor is
    // a held line past the wait the owner allows.
    const bool waitOver = options.lockWaitMs >= 0 && nowMs - firstTryMs >= options.lockWaitMs;
    if (!everOpened && (!taken || waitOver)) {
        gaveUp = true;
        why = fault;
        notes.lineFailed(fault);
        return;
    }
    if (!taken) {
        retryAtMs = nowMs + kReopenRetryMs;
        return;
    }
    const std::string waiting = "waiting for " + options.device + ", which another program holds";
    if (why != waiting) notes.lineTaken(fault);
    why = waiting;
    retryAtMs = nowMs + options.lockRetryMs;
    // A bounded wait ends at its bound, not a retry later.
    if (!everOpened && options.lockWaitMs >= 0)
        retryAtMs = std::min(retryAtMs, firstTryMs + options.lockWaitMs);
}

void cLineKeeper::opened(long long nowMs) {
    // The loop writes through its queue on a non-blocking port; the receive thread's read
    // waits with poll and gives up now and then, so that its heartbeat goes on. It takes what
    // the line has in one read: each of its turns may cost the loop one.
    std::string fault;
    if (!link.port().SetBlocking(false))
        fault = "cannot make " + options.device + " non-blocking: " + std::strerror(errno);
    link.port().setReadWaitMs(kReadWaitMs);
    link.driver().SetReadChunk(cSubcpuDriver::kMaxReadChunk);
    link.driver().SetPacketSink(&outbound);
    if (fault.empty() &&
        !link.startReceiving(cSubcpuLink::Plan{}, feed.delegate(), feed.observer()))
        fault = panel::receiveThreadFaultText(link.driver().getStartError());
    if (!fault.empty()) {
        dropLineSource();
        link.end();
        if (!everOpened) {
            gaveUp = true;
            why = fault;
            notes.lineFailed(fault);
            return;
        }
        notes.lineFault(fault);
        retryAtMs = nowMs + kReopenRetryMs;
        return;
    }
    if (everOpened) notes.lineBack();
    everOpened = true;
    lineOpen = true;
    stalled = false;
    openedAtMs = nowMs;
    why.clear();
    lineEvent(panel::LineUp{});
    late.stop();
    bringUp = cBringUp(options.bringUp);
    bringUp.start(link.driver());
    // The transmission start, as the bring-up's first step.
    listener.lineSetUp("serial", 0);
    bringUpAtMs = nowMs + cBringUp::kWaitMs;
    flush(nowMs);
}

void cLineKeeper::bringUpStep(long long nowMs) {
    bringUpAtMs = -1;
    if (!lineOpen) {
        bringUp.stop();
        return;
    }
    if (bringUp.waitOver(link.driver())) {
        bringUpAtMs = nowMs + cBringUp::kWaitMs;
        flush(nowMs);
        return;
    }
    if (bringUp.current() == cBringUp::STATE_SILENT) {
        notes.subcpuSilent();
        if (options.askLate) late.start(nowMs);
    }
    scanSetUp();
    flush(nowMs);
    listener.lineSubcpuSettled(nowMs);
}

void cLineKeeper::scanSetUp() {
    const cBringUp::Plan& plan = options.bringUp;
    const bool answered = bringUp.current() == cBringUp::STATE_ANSWERED;
    if (plan.switchScan && (answered || plan.scanWithoutAnswer))
        listener.lineSetUp("switch", plan.switchScanLines);
}

void cLineKeeper::lateStep(long long nowMs) {
    if (!lineOpen) {
        late.stop();
        return;
    }
    if (!late.due(nowMs)) return;
    // Quiet: the bring-up's round logged its requests; these would fill a log for days.
    link.driver().RequestVersion();
    flush(nowMs);
}

void cLineKeeper::takeEvents(long long nowMs) {
    feed.take(batch);
    for (const panel::Event& event : batch) {
        if (std::holds_alternative<panel::LineDown>(event.message)) {
            hungUp(nowMs);
            continue;
        }
        listener.lineEvent(event);
    }
    // A sub-CPU that answers after the bring-up's round is served from its answer on.
    if (late.running() && lineOpen && bringUp.answeredLate(link.driver())) {
        late.stop();
        notes.subcpuLate();
        scanSetUp();
        flush(nowMs);
    }
    listener.lineBatchDone(nowMs);
}

void cLineKeeper::lineWritable(uint32_t events, long long nowMs) {
    if (events & (EPOLLHUP | EPOLLERR)) {
        // The receive thread reports the hang-up; watching it again would spin until then.
        hangupSeen = true;
        return;
    }
    if (!lineOpen) return;
    if (stalled) {
        stalled = false;
        notes.lineTakesBytes();
        why.clear();
        lineEvent(panel::LineUp{});
    }
    flush(nowMs);
}

bool cLineKeeper::send(int /*owner*/, const Packets& packets, unsigned long long& end,
                       protocol::ErrorResult& error) {
    const unsigned generation = outbound.generation();
    outbound.begin();
    packets(link.driver());
    if (outbound.failedSinceBegin()) {
        // All or nothing: a request half sent would be half done.
        outbound.rollback();
        error = {protocol::kErrorWriteFailed, "the queue to " + options.device + " is full (" +
                                                  std::to_string(outbound.queuedBytes()) +
                                                  " bytes wait for the line); nothing was sent"};
        return false;
    }
    end = outbound.endPosition();
    flush(monotonicMs());
    if (outbound.generation() != generation) {
        // The write failed; the requests that waited before have been told so already.
        error = {protocol::kErrorWriteFailed, "writing to " + options.device + " failed: " +
                                                  std::strerror(outbound.lastErrno())};
        return false;
    }
    return true;
}

void cLineKeeper::flush(long long nowMs) {
    if (!lineOpen || outbound.empty()) return;
    if (outbound.flush(link.port(), nowMs) == cOutboundQueue::FLUSH_FAILED) {
        const std::string failed =
            "writing to " + options.device + " failed: " + std::strerror(outbound.lastErrno());
        notes.writeFailed(failed, outbound.lastErrno());
        outbound.drop();
        listener.lineWritesLost(protocol::kErrorWriteFailed, failed);
        return;
    }
    listener.lineWritten(nowMs);
}

void cLineKeeper::stall() {
    const std::string reason =
        options.device + " took no bytes for " + std::to_string(kStallMs / 1000) + " s";
    notes.lineStalled(reason);
    stalled = true;
    outbound.drop();
    down(reason, reason + "; waiting for it to take bytes again");
    listener.lineWritesLost(protocol::kErrorWriteFailed, reason + "; the request did not go out");
}

void cLineKeeper::hungUp(long long nowMs) {
    if (!lineOpen) return;
    const std::string reason = options.device + " hung up";
    notes.lineHungUp(reason);
    if (!options.reopen) {
        // Told, and left as it is: what is written to it from now on fails.
        lineEvent(panel::LineDown{reason});
        return;
    }
    lineOpen = false;
    stalled = false;
    bringUp.stop();
    bringUpAtMs = -1;
    late.stop();
    // The old receive thread goes before a new line is opened.
    dropLineSource();
    link.end();
    outbound.drop();
    down(reason, reason + "; waiting for it to come back");
    listener.lineWritesLost(protocol::kErrorNoLink, why);
    listener.lineSubcpuSettled(nowMs);
    retryAtMs = nowMs + kReopenRetryMs;
}

void cLineKeeper::close(long long nowMs) {
    closed = true;
    retryAtMs = -1;
    bringUpAtMs = -1;
    late.stop();
    dropLineSource();
    // The receive thread is joined first: after it, whatever it read is in the feed.
    link.end();
    feed.take(batch);
    for (const panel::Event& event : batch) {
        if (!std::holds_alternative<panel::LineDown>(event.message)) listener.lineEvent(event);
    }
    if (lineOpen) {
        lineOpen = false;
        outbound.drop();
        down(options.device + " is closed", options.device + " is closed");
        listener.lineWritesLost(protocol::kErrorNoLink, why);
    }
    listener.lineBatchDone(nowMs);
}

void cLineKeeper::down(const std::string& reason, const std::string& downWhy) {
    why = downWhy;
    lineEvent(panel::LineDown{reason});
}

void cLineKeeper::lineEvent(panel::Message message) {
    panel::Event event;
    event.message = std::move(message);
    clock_gettime(CLOCK_REALTIME, &event.at);
    changedAtS = unixSeconds(event.at);
    listener.lineEvent(event);
}

unsigned long long cLineKeeper::droppedBytes() const { return link.driver().droppedBytes(); }

cPanelLine::eSubcpu cLineKeeper::subcpu() const {
    if (bringUp.asking()) return SUBCPU_ASKED;
    return link.driver().versionMajor.load() >= 0 ? SUBCPU_ANSWERED : SUBCPU_SILENT;
}

protocol::SubcpuVersion cLineKeeper::version() const {
    const cSubcpuDriver& driver = link.driver();
    // A line that is down, stalled too, answers nothing: clients are told so.
    if (!up() || driver.versionMajor.load() < 0) return {};
    return {true, driver.versionMajor.load(), driver.versionMinor.load(),
            driver.versionBuild.load()};
}
