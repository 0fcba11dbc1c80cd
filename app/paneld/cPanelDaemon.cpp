#include "app/paneld/cPanelDaemon.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <systemd/sd-daemon.h>

#include "app/core/LoopTimers.h"
#include "app/paneld/ReloadSignal.h"
#include "app/protocol/ProtocolNames.h"

#include "panel/SubcpuLink.h"

#include "serial/cSerialPort.h"

#include "base/cCurTime.h"
#include "base/cLog.h"

static_assert(std::string_view(protocol::kDefaultDevice) == cSerialPort::kDevicePath,
              "a greeting without a device names the board's line");

namespace {

// Beside the socket and named after it, so that daemons on two sockets in one directory
// keep their requests apart.
constexpr const char* kPowerOffSuffix = ".poweroff";

long long monotonicMs() { return cCurTime::getMonotonicMs(); }

void logAt(cLog::eLogLevel level, const std::string& text) {
    cLog::getInstance()->log(level, "%s", text.c_str());
}

void logInfo(const std::string& text) { logAt(cLog::LOG_INFO, text); }
void logError(const std::string& text) { logAt(cLog::LOG_ERROR, text); }

}  // namespace

void cPanelDaemon::cLogNotes::lineTaken(const std::string& fault) {
    logInfo(fault + "; waiting until it is free");
}
void cPanelDaemon::cLogNotes::lineFailed(const std::string& fault) { logError(fault); }
void cPanelDaemon::cLogNotes::lineBack() { logInfo(line + " is back"); }
void cPanelDaemon::cLogNotes::lineFault(const std::string& fault) { logError(fault); }
void cPanelDaemon::cLogNotes::lineHungUp(const std::string& reason) {
    logAt(cLog::LOG_WARNING, reason + "; waiting for it to come back");
}
void cPanelDaemon::cLogNotes::lineStalled(const std::string& reason) {
    logAt(cLog::LOG_WARNING, reason + "; the requests waiting on it fail");
}
void cPanelDaemon::cLogNotes::lineTakesBytes() { logInfo(line + " takes bytes again"); }
void cPanelDaemon::cLogNotes::writeFailed(const std::string& why, int) { logError(why); }
void cPanelDaemon::cLogNotes::watchFailed(const std::string& why) { logError(why); }
void cPanelDaemon::cLogNotes::subcpuSilent() {
    logError(panel::noAnswerText() + "; asking again, less and less often");
}
void cPanelDaemon::cLogNotes::subcpuLate() { logInfo("the sub-CPU answered late"); }

cLineKeeper::Options cPanelDaemon::keeperOptions(const Options& options) {
    cLineKeeper::Options keep;
    keep.device = options.device;
    // Ready before the line: a line that another program holds is waited for on the loop,
    // where clients are told why and a signal still ends the daemon.
    keep.lockWaitMs = -1;
    keep.reopen = true;
    // As the tool starts, the scan set up also for a sub-CPU that does not answer (yet).
    keep.bringUp = {true, options.scanLines, true};
    keep.askLate = true;
    return keep;
}

cPanelDaemon::cPanelDaemon(const Options& opts)
    : options(opts),
      notes(opts.device),
      keeper(keeperOptions(opts), core, notes),
      core(keeper, {opts.scanLines, VANTOREL_VERSION, logAt}),
      face(core, {opts.socket, opts.idleMs, VANTOREL_VERSION, logAt}) {
    core.addSink(&face);
    core.addFrontEnd(&face);
}

cPanelDaemon::~cPanelDaemon() {
    for (sd_event_source* source :
         {pSignalSources[0], pSignalSources[1], pSignalSources[2], pPostSource, pWatchdogTimer}) {
        sd_event_source_disable_unref(source);
    }
    if (options.log != nullptr) options.log->detach();
    // The rooms' sources hold the loop until they go with the rooms.
    sd_event_unref(pLoop);
}

int cPanelDaemon::run() {
    if (!catchSignals()) return 1;
    // The description first: a mistake in it is the administrator's to see at start.
    faces =
        std::make_unique<cPanelFaces>(cPanelFaces::Options{options.config, options.configRequired});
    std::string problem;
    if (!faces->start(problem)) {
        logError("panel description: " + problem);
        return 1;
    }
    core.addSink(faces.get());
    if (!openSocket()) return 1;
    if (!makeLoop()) return 1;
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec >= 2000) {
        watchdogIntervalMs = static_cast<long long>(usec / 2000);
        watchdogAtMs = monotonicMs();
    }
    // Ready before the line: a line that another program holds is waited for on the loop,
    // where clients are told why and a signal still ends the daemon.
    sd_notify(0, "READY=1");
    if (!keeper.start(pLoop, monotonicMs(), problem)) {
        logError(problem);
        return 1;
    }
    if (keeper.failed()) finish(1);
    updateStatus();
    if (!stop) {
        afterDispatch();
        const int ended = sd_event_loop(pLoop);
        if (ended < 0) {
            logError(std::string("the event loop failed: ") + std::strerror(-ended));
            exitStatus = 1;
        }
    }
    sd_notify(0, "STOPPING=1");
    logInfo("stopping");
    return exitStatus;
}

// The signals are blocked before the receive thread exists, so that it inherits the mask and
// they reach the loop's signal sources alone.
bool cPanelDaemon::catchSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
        logError(std::string("cannot catch signals: ") + std::strerror(errno));
        return false;
    }
    // A client that went away must cost a failed send, not the daemon.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

bool cPanelDaemon::openSocket() {
    std::string problem;
    if (!face.open(problem)) {
        logError(problem);
        return false;
    }
    if (!core.attachPowerOffStore(face.dirFd(), face.name() + kPowerOffSuffix, problem))
        logError(problem);
    logInfo("serving on " + options.socket +
            (face.passed() ? ", passed by the service manager" : ""));
    return true;
}

bool cPanelDaemon::makeLoop() {
    int result = sd_event_new(&pLoop);
    const int quit[2] = {SIGINT, SIGTERM};
    for (int i = 0; i < 2 && result >= 0; ++i) {
        result = sd_event_add_signal(
            pLoop, &pSignalSources[i], quit[i],
            [](sd_event_source*, const signalfd_siginfo*, void* self) {
                static_cast<cPanelDaemon*>(self)->finish(0);
                return 0;
            },
            this);
    }
    // SIGHUP reads the description again; a bad one is logged and the last good one stays.
    if (result >= 0)
        result = sd_event_add_signal(
            pLoop, &pSignalSources[2], SIGHUP,
            [](sd_event_source*, const signalfd_siginfo* hup, void* self) {
                std::string problem;
                const bool read = static_cast<cPanelDaemon*>(self)->faces->reload(problem);
                paneld::answerReload(*hup, read);
                return 0;
            },
            this);
    if (result >= 0)
        result = sd_event_add_post(
            pLoop, &pPostSource,
            [](sd_event_source*, void* self) {
                static_cast<cPanelDaemon*>(self)->afterDispatch();
                return 0;
            },
            this);
    if (result >= 0)
        result = core::addTimer(
            pLoop, &pWatchdogTimer,
            [](sd_event_source*, uint64_t, void* self) {
                static_cast<cPanelDaemon*>(self)->keepWatchdog(monotonicMs());
                return 0;
            },
            this);
    if (result >= 0 && options.log != nullptr) result = options.log->attach(pLoop);
    if (result < 0) {
        logError(std::string("cannot set up the event loop: ") + std::strerror(-result));
        return false;
    }
    std::string problem;
    if (!core.start(pLoop, problem) || !face.start(pLoop, problem)) {
        logError("cannot set up the event loop: " + problem);
        return false;
    }
    return true;
}

void cPanelDaemon::finish(int status) {
    if (status != 0) exitStatus = status;
    stop = true;
    if (pLoop != nullptr) sd_event_exit(pLoop, exitStatus);
}

// After every source's callback, in the rooms' order: the queries that are complete are
// answered, the clients' next lines served and the written-out clients gone, then each
// source set for what the state now asks of it, before the loop waits again.
void cPanelDaemon::afterDispatch() {
    const long long now = monotonicMs();
    core.answerFinishedQueries(now);
    face.afterDispatch(now);
    keeper.sync();
    core.sync();
    if (keeper.failed() && !stop) finish(1);
    core::armTimer(pWatchdogTimer, watchdogAtMs);
    updateStatus();
}

void cPanelDaemon::keepWatchdog(long long nowMs) {
    // Kept alive only while the receive thread shows that it turns: a daemon that no longer
    // hears the sub-CPU is restarted. While the line is down the daemon is waiting for it, as
    // it should.
    if (keeper.alive(nowMs)) sd_notify(0, "WATCHDOG=1");
    watchdogAtMs = nowMs + watchdogIntervalMs;
}

void cPanelDaemon::updateStatus() {
    std::string status;
    if (!keeper.up()) {
        status = keeper.downWhy();
    } else if (keeper.subcpu() == cPanelLine::SUBCPU_ASKED) {
        status = "asking the sub-CPU for its version";
    } else if (keeper.subcpu() == cPanelLine::SUBCPU_SILENT) {
        status = "waiting for the sub-CPU's answer to its version request";
    } else {
        status = "serving";
    }
    status += "; " + std::to_string(face.clients()) + " client(s)";
    if (status == lastStatus) return;
    lastStatus = status;
    sd_notify(0, ("STATUS=" + status).c_str());
}
