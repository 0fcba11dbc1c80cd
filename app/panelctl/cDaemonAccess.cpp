#include "app/panelctl/cDaemonAccess.h"

#include "app/panelctl/Report.h"
#include "app/protocol/ProtocolNames.h"

#include "panel/SubcpuLink.h"

namespace panelctl {

cDaemonAccess::cDaemonAccess(const char* name, std::unique_ptr<cPaneldSession> daemonSession,
                             const Needs& jobNeeds)
    : command(name), session(std::move(daemonSession)), needs(jobNeeds) {}

std::string cDaemonAccess::device() const {
    const std::string& device = session->hello().info.device;
    return device.empty() ? protocol::kDefaultDevice : device;
}

std::string cDaemonAccess::lineGone() const {
    return command + ": the daemon at " + socket() + " has not got the line";
}

cPanelAccess::eReady cDaemonAccess::ready() {
    // The daemon brought its line up itself; what it lacks, its answers say. Only a watch
    // ends at once on a daemon still without the line, as a watch on the line would.
    if (needs.watch && !session->hello().info.lineUp) {
        reportError(lineGone());
        return NO_LINE;
    }
    return READY;
}

bool cDaemonAccess::ask(const protocol::Request& request, protocol::Result& result) {
    const cPaneldSession::eResult asked =
        session->ask(request, result, kAnswerWaitMs, cPaneldSession::kJobBudgetMs);
    if (asked == cPaneldSession::RESULT_OK) return true;
    reportError(command + ": the daemon at " + socket() + ": " + cPaneldSession::resultText(asked));
    return false;
}

int cDaemonAccess::refused(const protocol::ErrorResult& error) {
    reportError(command + ": " + (error.message.empty() ? error.code : error.message) +
                " (the daemon's " + (error.code.empty() ? std::string("error") : error.code) + ")");
    return kStatusNoAnswer;
}

void cDaemonAccess::sayUnanswered(const protocol::InfoResult& info) {
    // As a run on the line says it when the sub-CPU did not answer; a line that is down is
    // the cause then, not the sub-CPU.
    if (!info.lineUp) {
        reportError(lineGone());
    } else if (!info.subcpu.answered) {
        reportError(panel::noAnswerText());
    }
}

cPanelAccess::eNext cDaemonAccess::nextEvent(panel::Event& event) {
    long long lost = 0;
    switch (session->nextEvent(event, lost, 0)) {
        case cPaneldSession::NEXT_EVENT:
            return NEXT_EVENT;
        case cPaneldSession::NEXT_NONE:
            return NEXT_NONE;
        case cPaneldSession::NEXT_OVERFLOW:
            reportError(command + ": the daemon dropped " + std::to_string(lost) +
                        " messages this monitor did not read in time");
            return NEXT_ENDED;
        case cPaneldSession::NEXT_CLOSED:
            break;
    }
    reportError(command + ": the daemon at " + socket() + " closed the connection");
    return NEXT_ENDED;
}

int cDaemonAccess::waitPowerOff() {
    const std::string prefix = command + ": ";
    session->waitPowerOff([&prefix](const std::string& text) { reportNote(prefix + text); });
    return kStatusOk;
}

}  // namespace panelctl
