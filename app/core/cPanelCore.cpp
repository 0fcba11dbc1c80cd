#include "app/core/cPanelCore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <variant>

#include "app/core/LoopTimers.h"
#include "app/protocol/ProtocolNames.h"

#include "subcpu/SubcpuPacket.h"

#include "base/cCurTime.h"

using protocol::ErrorResult;
using protocol::Request;

namespace {

long long monotonicMs() { return cCurTime::getMonotonicMs(); }

// The status request for one index of a query.
void requestStatus(cSubcpuDriver& driver, protocol::QueryKind kind, int index) {
    const auto value = static_cast<short>(index);
    switch (kind) {
        case protocol::QueryKind::Switches:
            driver.RequestSwitchStatus(static_cast<short>(subcpu::switchRow(index)),
                                       static_cast<short>(subcpu::switchColumn(index)));
            break;
        case protocol::QueryKind::Gpio:
            driver.RequestGpioStatus(value);
            break;
        case protocol::QueryKind::Analog:
            driver.RequestAdValue(value);
            break;
        case protocol::QueryKind::AnalogRaw:
            driver.RequestAdRawValue(value);
            break;
    }
}

// What a query that ended gives: its values, or no-answer when the sub-CPU answered none.
protocol::Result queryResult(const cStatusRounds::Query& query) {
    if (!query.asked.empty() && query.answered.empty())
        return ErrorResult{protocol::kErrorNoAnswer, "the sub-CPU answered none of it"};
    protocol::QueryResult result;
    result.kind = query.kind;
    for (const auto& [index, answer] : query.answered)
        result.answered.push_back({index, answer.value, answer.hold});
    for (int index : query.asked) {
        if (query.answered.count(index) == 0) result.unanswered.push_back(index);
    }
    return result;
}

// Read requests are for everyone who can connect, change requests for admins alone.
bool permitted(const Request& request, bool admin) {
    return protocol::accessOf(request) == protocol::Access::Read || admin;
}

}  // namespace

// Each request's effect, one case per request: what it answers, what it sends, what it leaves
// set up.
struct cPanelCore::Serve {
    cPanelCore& core;
    const Caller& caller;
    const Request& request;
    core::Reply& reply;
    long long nowMs;

    void operator()(const protocol::InfoRequest&) const { reply(core.infoResult()); }
    void operator()(const protocol::QueryRequest& query) const {
        if (core.subcpuServes(caller, request, reply))
            core.startQuery(caller.owner, query, std::move(reply), nowMs);
    }
    // A watch is its front end's: the core hands every event to its sinks.
    void operator()(const protocol::MonitorRequest& monitor) const {
        reply(protocol::DoneResult{});
        if (caller.front == nullptr) return;
        caller.front->watchStarted(
            caller.owner, monitor,
            monitor.initial ? core.panelState.snapshot() : std::vector<panel::Event>());
    }
    void operator()(const protocol::UnmonitorRequest&) const {
        // Events already told to it still come, before this answer.
        reply(protocol::DoneResult{});
        if (caller.front != nullptr) caller.front->watchEnded(caller.owner);
    }
    void operator()(const protocol::StatusRequest&) const { reply(core.statusResult()); }
    void operator()(const protocol::WaitPowerOffRequest&) const {
        core.waitPowerOff(caller.owner, reply);
    }
    void operator()(const protocol::ClearPowerOffRequest&) const { core.clearPowerOff(reply); }
    void operator()(const protocol::SwitchSetupRequest& setup) const {
        change(
            [setup](cSubcpuDriver& driver) {
                driver.SetupSw(static_cast<short>(setup.scanLines), 1, 0);
            },
            [this, setup] { core.scanLines = setup.scanLines; });
    }
    void operator()(const protocol::GpioSetRequest& set) const {
        change([set](cSubcpuDriver& driver) {
            for (const protocol::GpioOutput& output : set.outputs)
                driver.SendGpioOutState(static_cast<short>(output.line),
                                        static_cast<short>(output.level));
        });
    }
    void operator()(const protocol::LedRequest& led) const {
        change([led](cSubcpuDriver& driver) {
            driver.SendLedState(static_cast<short>(led.led), static_cast<short>(led.color),
                                static_cast<short>(led.mode));
        });
    }
    void operator()(const protocol::MuteRequest& mute) const {
        change([mute](cSubcpuDriver& driver) {
            driver.SendMuteCtrlState(static_cast<short>(mute.on ? 1 : 0));
        });
    }
    void operator()(const protocol::ValveRequest& valve) const {
        change([valve](cSubcpuDriver& driver) {
            driver.SendValveMotorStep(static_cast<short>(valve.step));
        });
    }
    void operator()(const protocol::ScanRequest& scan) const {
        change(
            [scan](cSubcpuDriver& driver) {
                // The names were checked when the request was read.
                std::vector<subcpu::scan::NamedSource> sources;
                for (const std::string& name : scan.sources) {
                    if (const subcpu::scan::NamedSource* source =
                            subcpu::scan::findNamedSource(name))
                        sources.push_back(*source);
                }
                driver.SendScanControl(sources, scan.start);
            },
            [this, scan] {
                for (const std::string& source : scan.sources) core.noteScan(source, scan.start);
            });
    }
    // The raw packet goes out as it is, through the driver, so that the line's queue sees it.
    void operator()(const protocol::SendRequest& send) const {
        change([send](cSubcpuDriver& driver) { driver.SendPacket(send.packet); });
    }
    void operator()(const protocol::HostPowerOffRequest&) const {
        change([](cSubcpuDriver& driver) { driver.SendPowerOff(); });
    }

    void change(const cPanelLine::Packets& packets,
                const std::function<void()>& noted = nullptr) const {
        if (core.subcpuServes(caller, request, reply))
            core.change(caller.owner, packets, noted, std::move(reply));
    }
};

cPanelCore::cPanelCore(cPanelLine& panelLine, const Options& opts)
    : line(panelLine), options(opts) {
    // Replies first: a reply that is already here must not miss its query's end.
    addSink(&rounds);
    addSink(&powerOff);
    addSink(&panelState);
    powerOff.setLog(options.log);
    startedAtMs = monotonicMs();
    scanLines = options.scanLines;
}

cPanelCore::~cPanelCore() { sd_event_source_disable_unref(pRoundsTimer); }

bool cPanelCore::start(sd_event* loop, std::string& problem) {
    const int result = core::addTimer(
        loop, &pRoundsTimer,
        [](sd_event_source*, uint64_t, void* self) {
            static_cast<cPanelCore*>(self)->answerFinishedQueries(monotonicMs());
            return 0;
        },
        this);
    if (result < 0)
        problem = std::string("cannot set the queries' timer: ") + std::strerror(-result);
    return result >= 0;
}

bool cPanelCore::attachPowerOffStore(int dirFd, const std::string& name, std::string& problem) {
    return powerOff.attach(dirFd, name, problem);
}

void cPanelCore::sync() { core::armTimer(pRoundsTimer, rounds.nextDeadlineMs()); }

void cPanelCore::serve(const Caller& caller, const Request& request, core::Reply reply,
                       long long nowMs) {
    if (!permitted(request, caller.admin)) {
        reply(ErrorResult{protocol::kErrorPermissionDenied,
                          std::string("only root and the members of ") + protocol::kAdminGroup +
                              " may change the panel"});
        return;
    }
    serveChecked(caller, request, std::move(reply), nowMs);
}

void cPanelCore::serveChecked(const Caller& caller, const Request& request, core::Reply reply,
                              long long nowMs) {
    std::visit(Serve{*this, caller, request, reply, nowMs}, request);
}

void cPanelCore::forget(int owner) {
    rounds.forget(owner);
    powerOff.forget(owner);
    awaiting.erase(owner);
    waitingWrites.erase(std::remove_if(waitingWrites.begin(), waitingWrites.end(),
                                       [owner](const WaitingWrite& w) { return w.owner == owner; }),
                        waitingWrites.end());
}

bool cPanelCore::subcpuServes(const Caller& caller, const Request& request,
                              const core::Reply& reply) {
    if (!line.up()) {
        reply(ErrorResult{protocol::kErrorNoLink, line.downWhy()});
        return false;
    }
    switch (line.subcpu()) {
        case cPanelLine::SUBCPU_ASKED:
            // Answered once the sub-CPU has had its chance to answer, as the tool would be.
            awaiting[caller.owner] = {caller, request, reply};
            return false;
        case cPanelLine::SUBCPU_SILENT:
            reply(ErrorResult{protocol::kErrorNoAnswer,
                              "the sub-CPU has not answered its version request; it is asked "
                              "again every " +
                                  std::to_string(line.askAgainMs() / 1000) + " s"});
            return false;
        case cPanelLine::SUBCPU_ANSWERED:
            break;
    }
    return true;
}

void cPanelCore::resumeAwaiting(long long nowMs) {
    std::map<int, Awaiting> waiting;
    waiting.swap(awaiting);
    for (auto& [owner, held] : waiting)
        serveChecked(held.caller, held.request, std::move(held.reply), nowMs);
}

void cPanelCore::startQuery(int owner, const protocol::QueryRequest& query, core::Reply reply,
                            long long nowMs) {
    // At most one packet an index: a query that might not fit is not started.
    if (query.indices.size() * subcpu::kPacketSize > line.roomBytes()) {
        reply(ErrorResult{protocol::kErrorWriteFailed,
                          "the queue to " + line.device() + " is full (" +
                              std::to_string(line.queuedBytes()) + " bytes wait for the line)"});
        return;
    }
    int id = 0;
    unsigned long long end = 0;
    ErrorResult error;
    const bool sent = line.send(
        owner,
        [&](cSubcpuDriver& driver) {
            id = rounds.ask(
                owner, std::move(reply), query.kind, query.indices, nowMs,
                [&driver](protocol::QueryKind kind, int index) {
                    requestStatus(driver, kind, index);
                    // Its reply wait counts from when it went out, not from the loop's turn.
                    return monotonicMs();
                },
                query.waitMs);
        },
        end, error);
    cStatusRounds::Query lost;
    if (!sent) {
        if (rounds.take(id, lost)) lost.reply(error);
        return;
    }
    if (line.writtenPosition() < end) {
        rounds.hold(id);
        waitingWrites.push_back({owner, nullptr, end, id});
    }
}

void cPanelCore::change(int owner, const cPanelLine::Packets& packets,
                        const std::function<void()>& noted, core::Reply reply) {
    unsigned long long end = 0;
    ErrorResult error;
    if (!line.send(owner, packets, end, error)) {
        reply(error);
        return;
    }
    // Gone out or queued for the line: the sub-CPU's set-up from now on.
    if (noted) noted();
    if (line.writtenPosition() >= end) {
        reply(protocol::DoneResult{});
        return;
    }
    // Answered when its packets have gone out.
    waitingWrites.push_back({owner, std::move(reply), end, 0});
}

void cPanelCore::waitPowerOff(int owner, const core::Reply& reply) {
    if (powerOff.waits(owner)) {
        reply(ErrorResult{protocol::kErrorAlreadyWaiting,
                          "this connection already waits for the power-off request"});
        return;
    }
    powerOff.wait(owner, [reply] { reply(protocol::PowerOffResult{}); });
}

// For the bench: a request stored while testing must not power the board off later.
void cPanelCore::clearPowerOff(const core::Reply& reply) {
    std::string problem;
    if (!powerOff.clear(problem)) {
        if (options.log) options.log(cLog::LOG_ERROR, problem);
        reply(ErrorResult{protocol::kErrorWriteFailed, problem});
        return;
    }
    reply(protocol::DoneResult{});
}

void cPanelCore::noteScan(const std::string& name, bool start) {
    const subcpu::scan::NamedSource* named = subcpu::scan::findNamedSource(name);
    if (named == nullptr) return;
    // "all" is every source whose bits it carries, and none of its own.
    for (const subcpu::scan::NamedSource& source : subcpu::scan::kNamedSources) {
        if (&source == subcpu::scan::findNamedSource("all")) continue;
        const bool covered =
            (source.d1 & named->d1) == source.d1 && (source.d2 & named->d2) == source.d2;
        if (!covered) continue;
        if (start) startedSources.insert(source.name);
        if (!start) startedSources.erase(source.name);
    }
}

protocol::InfoResult cPanelCore::infoResult() const {
    return {line.device(), line.up(), line.version(), powerOff.latched()};
}

protocol::StatusResult cPanelCore::statusResult() const {
    protocol::StatusResult status;
    status.device = line.device();
    status.line.up = line.up();
    status.line.since = line.changedAt();
    if (!status.line.up) status.line.reason = line.downWhy();
    status.line.droppedBytes = line.droppedBytes();
    status.subcpu = line.version();
    protocol::StatusResult::Scan scan;
    scan.switchLines = scanLines;
    for (const subcpu::scan::NamedSource& source : subcpu::scan::kNamedSources) {
        if (startedSources.count(source.name) != 0) scan.started.push_back(source.name);
    }
    status.scan = scan;
    protocol::StatusResult::Clients clients;
    for (const cFrontEnd* front : fronts) {
        clients.count += static_cast<long long>(front->clients());
        clients.monitors += static_cast<long long>(front->watches());
    }
    clients.waiters = static_cast<long long>(powerOff.waiting());
    status.clients = clients;
    status.powerOffStored = powerOff.latched();
    status.daemon = protocol::StatusResult::Daemon{
        options.version, static_cast<double>(monotonicMs() - startedAtMs) / 1000.0};
    return status;
}

void cPanelCore::answerFinishedQueries(long long nowMs) {
    for (const cStatusRounds::Query& query : rounds.finished(nowMs)) {
        // Complete before its last request went out (replies to requests it shared): it
        // waits on the queue no more.
        const int id = query.id;
        waitingWrites.erase(std::remove_if(waitingWrites.begin(), waitingWrites.end(),
                                           [id](const WaitingWrite& w) { return w.query == id; }),
                            waitingWrites.end());
        query.reply(queryResult(query));
    }
}

void cPanelCore::lineEvent(const panel::Event& event) {
    for (cPanelEventSink* sink : sinks) sink->panelEvent(event);
}

void cPanelCore::lineSetUp(const std::string& source, int switchLines) {
    if (source == "switch") scanLines = switchLines;
    noteScan(source, true);
}

void cPanelCore::lineBatchDone(long long nowMs) { answerFinishedQueries(nowMs); }

void cPanelCore::lineWritten(long long nowMs) {
    std::vector<WaitingWrite> done;
    const unsigned long long written = line.writtenPosition();
    for (auto it = waitingWrites.begin(); it != waitingWrites.end();) {
        if (it->end <= written) {
            done.push_back(std::move(*it));
            it = waitingWrites.erase(it);
        } else {
            ++it;
        }
    }
    for (const WaitingWrite& write : done) {
        if (write.query != 0) {
            // Its reply wait begins now; it is answered when its replies come or it ends.
            rounds.release(write.query, nowMs);
            continue;
        }
        write.reply(protocol::DoneResult{});
    }
}

void cPanelCore::lineWritesLost(const std::string& code, const std::string& message) {
    std::vector<WaitingWrite> failed;
    failed.swap(waitingWrites);
    for (const WaitingWrite& write : failed) {
        cStatusRounds::Query query;
        if (write.query != 0 && !rounds.take(write.query, query)) continue;
        const core::Reply& reply = write.query != 0 ? query.reply : write.reply;
        reply(ErrorResult{code, message});
    }
}

void cPanelCore::lineSubcpuSettled(long long nowMs) { resumeAwaiting(nowMs); }
