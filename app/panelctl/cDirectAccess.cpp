#include "app/panelctl/cDirectAccess.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <variant>

#include "app/core/LoopTimers.h"
#include "app/panelctl/Report.h"
#include "app/panelctl/ToolOptions.h"
#include "app/protocol/ProtocolNames.h"

#include "panel/SubcpuLink.h"

#include "serial/cSerialPort.h"

#include "base/cCurTime.h"

namespace panelctl {

namespace {

// How often a job tries a line that another program holds, within its wait for it.
constexpr long long kHeldLineRetryMs = 10;
// Turns of the loop taken at most for one look at the watch: the events of a burst, and the
// loop's own work after them.
constexpr int kTurnsPerLook = 64;

long long monotonicMs() { return cCurTime::getMonotonicMs(); }

}  // namespace

cLineKeeper::Options cDirectAccess::keeperOptions(const Needs& needs) {
    cLineKeeper::Options keep;
    keep.device = toolOptions().device.empty() ? cSerialPort::kDevicePath : toolOptions().device;
    // A waiter waits for the line for ever, and after a hang-up for its return; a job ends
    // after the bounded wait, and a hang-up ends what it watches.
    keep.lockWaitMs = needs.waiter ? -1 : panel::kBoundedLineWaitMs;
    keep.lockRetryMs = needs.waiter ? cPaneldSession::kLookoutMs : kHeldLineRetryMs;
    keep.reopen = needs.waiter;
    keep.bringUp.switchScan = needs.switchScanLines > 0;
    keep.bringUp.switchScanLines = needs.switchScanLines;
    // The toolbox's requests go only to a sub-CPU that answered its bring-up.
    keep.bringUp.scanWithoutAnswer = false;
    keep.askLate = false;
    return keep;
}

cDirectAccess::cDirectAccess(const char* name, std::unique_ptr<cPaneldSession> daemonSession,
                             const Needs& jobNeeds, const std::string& noDaemon)
    : command(name),
      session(std::move(daemonSession)),
      needs(jobNeeds),
      noDaemonText(noDaemon),
      keeper(keeperOptions(jobNeeds), core, *this),
      core(keeper, {jobNeeds.switchScanLines, VANTOREL_VERSION, nullptr}),
      owner(core.newOwner()) {
    core.addSink(this);
    core.addFrontEnd(this);
}

cDirectAccess::~cDirectAccess() {
    sd_event_source_disable_unref(pPostSource);
    sd_event_source_disable_unref(pLookoutTimer);
    // The rooms' sources hold the loop until they go with the rooms.
    sd_event_unref(pLoop);
}

bool cDirectAccess::startLoop() {
    started = true;
    int result = sd_event_new(&pLoop);
    if (result >= 0)
        result = sd_event_add_post(
            pLoop, &pPostSource,
            [](sd_event_source*, void* self) {
                static_cast<cDirectAccess*>(self)->afterDispatch();
                return 0;
            },
            this);
    std::string problem;
    if (result < 0) {
        reportError(std::string("cannot set up the event loop: ") + std::strerror(-result));
        return false;
    }
    if (!core.start(pLoop, problem) || !keeper.start(pLoop, monotonicMs(), problem)) {
        reportError(problem);
        return false;
    }
    afterDispatch();
    return true;
}

bool cDirectAccess::turn() { return sd_event_run(pLoop, UINT64_MAX) >= 0; }

void cDirectAccess::afterDispatch() {
    core.answerFinishedQueries(monotonicMs());
    keeper.sync();
    core.sync();
}

cPanelAccess::eReady cDirectAccess::ready() {
    if (started) return state;
    if (!startLoop()) return state = NO_LINE;
    // The bring-up's waits, and a held line's, are the loop's timers.
    while (!keeper.failed() && !(keeper.up() && keeper.subcpu() != cPanelLine::SUBCPU_ASKED)) {
        if (!turn()) break;
    }
    if (keeper.failed() || !keeper.up()) return state = NO_LINE;
    return state = keeper.subcpu() == cPanelLine::SUBCPU_ANSWERED ? READY : NO_ANSWER;
}

bool cDirectAccess::ask(const protocol::Request& request, protocol::Result& result) {
    ready();
    std::optional<protocol::Result> got;
    core.serve(
        {owner, true, this}, request, [&got](const protocol::Result& told) { got = told; },
        monotonicMs());
    while (!got && turn()) {
    }
    if (!got) return false;
    result = std::move(*got);
    // What only a daemon knows is no run's: status says so, as before it had a core.
    if (auto* status = std::get_if<protocol::StatusResult>(&result)) {
        if (!status->line.up) status->line.since.reset();
        status->scan.reset();
        status->clients.reset();
        status->powerOffStored.reset();
        status->daemon.reset();
    }
    return true;
}

int cDirectAccess::refused(const protocol::ErrorResult& error) {
    reportError(error.code == protocol::kErrorWriteFailed && !writeFault.empty()
                    ? writeFault
                    : command + ": " + error.message);
    return kStatusNoAnswer;
}

int cDirectAccess::eventFd() const { return pLoop != nullptr ? sd_event_get_fd(pLoop) : -1; }

cPanelAccess::eNext cDirectAccess::nextEvent(panel::Event& event) {
    for (int turns = 0; events.empty() && turns < kTurnsPerLook; ++turns) {
        if (sd_event_run(pLoop, 0) <= 0) break;
    }
    if (events.empty()) return NEXT_NONE;
    event = std::move(events.front());
    events.pop_front();
    return NEXT_EVENT;
}

int cDirectAccess::waitPowerOff() {
    if (!startLoop()) return kStatusNoAnswer;
    // A daemon that starts serving gets the wait and the line: it cannot serve the board while
    // this process holds the line. Looked for from the start, also while the line is held.
    const int added = core::addTimer(
        pLoop, &pLookoutTimer,
        [](sd_event_source* timer, uint64_t, void* self) {
            static_cast<cDirectAccess*>(self)->lookForDaemon();
            core::armTimer(timer, monotonicMs() + cPaneldSession::kLookoutMs);
            return 0;
        },
        this);
    core::armTimer(pLookoutTimer, monotonicMs() + cPaneldSession::kLookoutMs);
    if (added < 0) {
        reportError(std::string("cannot set up the event loop: ") + std::strerror(-added));
        return kStatusNoAnswer;
    }
    bool poweredOff = false;
    core.serve(
        {owner, true, this}, protocol::WaitPowerOffRequest{},
        [&poweredOff](const protocol::Result& result) {
            poweredOff = std::holds_alternative<protocol::PowerOffResult>(result);
        },
        monotonicMs());
    while (!poweredOff && !handedOver && !keeper.failed()) {
        if (!turn()) return kStatusNoAnswer;
    }
    if (poweredOff) return kStatusOk;
    if (keeper.failed()) return kStatusNoAnswer;
    // The daemon asked first, then the line closed: a request that came before the close is
    // the one waited for, and none falls between the two.
    keeper.close(monotonicMs());
    if (poweredOff) return kStatusOk;
    const std::string prefix = command + ": ";
    session->waitPowerOff([&prefix](const std::string& text) { reportNote(prefix + text); });
    return kStatusOk;
}

void cDirectAccess::lookForDaemon() {
    if (!handedOver && session->handOver()) handedOver = true;
}

void cDirectAccess::lineTaken(const std::string& fault) {
    if (!needs.waiter) {
        reportNote(fault + "; waiting up to " + std::to_string(panel::kBoundedLineWaitMs / 1000) +
                   " s for it");
        return;
    }
    // Once: after a hang-up the line comes back quietly.
    if (!toldTaken && !hungUp) reportNote(fault + "; waiting until it is free");
    toldTaken = true;
}

void cDirectAccess::lineFailed(const std::string& fault) {
    reportError(fault);
    if (!needs.waiter && !noDaemonText.empty()) reportError(noDaemonText);
}

void cDirectAccess::lineHungUp(const std::string& reason) {
    hungUp = true;
    if (needs.waiter) reportNote(reason + "; waiting for it to come back");
}

void cDirectAccess::writeFailed(const std::string&, int error) {
    writeFault = std::string("cannot send the packet: ") + std::strerror(error);
}

void cDirectAccess::watchFailed(const std::string& why) { reportError(why); }

void cDirectAccess::subcpuSilent() {
    if (!needs.waiter) {
        reportError(panel::noAnswerText());
        return;
    }
    // A sub-CPU that starts late still asks: the wait goes on.
    if (!hungUp)
        reportNote(panel::noAnswerText() + "; waiting for its power-off request all the same");
}

void cDirectAccess::watchStarted(int, const protocol::MonitorRequest& request,
                                 const std::vector<panel::Event>&) {
    watching = true;
    filter = request.filter;
    withPackets = request.raw;
}

void cDirectAccess::watchEnded(int) { watching = false; }

void cDirectAccess::panelEvent(const panel::Event& event) {
    if (!watching || !filter.passes(event)) return;
    events.push_back(event);
    // As the daemon sends them: the packet's bytes only to a watch that asked for them.
    if (!withPackets) events.back().hasPacket = false;
}

}  // namespace panelctl
