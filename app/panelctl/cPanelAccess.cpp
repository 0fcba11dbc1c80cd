#include "app/panelctl/cPanelAccess.h"

#include "app/client/cPaneldSession.h"
#include "app/panelctl/Report.h"
#include "app/panelctl/ToolOptions.h"
#include "app/panelctl/cDaemonAccess.h"
#include "app/panelctl/cDirectAccess.h"

namespace panelctl {

std::unique_ptr<cPanelAccess> openAccess(const char* command, const cPanelAccess::Needs& needs) {
    auto session = std::make_unique<cPaneldSession>(toolOptions().socket);
    std::string noDaemon;
    if (!toolOptions().direct) {
        const std::string prefix = std::string(command) + ": ";
        cPaneldSession::Job job;
        // A waiter waits for a full daemon for ever and does not need it to have the line.
        job.budgetMs = needs.waiter ? cPaneldSession::kNoBudget : cPaneldSession::kJobBudgetMs;
        job.needsLine = !needs.waiter;
        if (needs.waiter)
            job.note = [prefix](const std::string& text) { reportNote(prefix + text); };
        switch (session->open(job)) {
            case cPaneldSession::OPEN_DAEMON:
                return std::make_unique<cDaemonAccess>(command, std::move(session), needs);
            case cPaneldSession::OPEN_FAILED:
                reportError(session->why());
                return nullptr;
            case cPaneldSession::OPEN_LINE:
                noDaemon = session->noDaemonText();
                break;
        }
    }
    return std::make_unique<cDirectAccess>(command, std::move(session), needs, noDaemon);
}

}  // namespace panelctl
