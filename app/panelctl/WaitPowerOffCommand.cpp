// The wait-poweroff subcommand: the power-off service's wait, at the command line. It ends
// with status 0 on the sub-CPU's power-off request and on nothing else. And clear-poweroff,
// which forgets a request the daemon stored.

#include <string>
#include <variant>

#include "app/panelctl/Report.h"
#include "app/panelctl/Subcommand.h"
#include "app/panelctl/ToolOptions.h"
#include "app/panelctl/cArgs.h"
#include "app/panelctl/cPanelAccess.h"

namespace panelctl {

namespace {

int runWaitPowerOff(cArgs& args) {
    if (!args.parse()) return args.status();
    if (!args.operands().empty()) return args.usageError("takes no operands");
    cPanelAccess::Needs needs;
    needs.waiter = true;
    const std::unique_ptr<cPanelAccess> access = openAccess("wait-poweroff", needs);
    if (!access) return kStatusNoAnswer;
    return access->waitPowerOff();
}

int runClearPowerOff(cArgs& args) {
    if (!args.parse()) return args.status();
    if (!args.operands().empty()) return args.usageError("takes no operands");
    const std::unique_ptr<cPanelAccess> access = openAccess("clear-poweroff", {});
    if (!access) return kStatusNoAnswer;
    if (!access->holdsState()) {
        reportError(
            "clear-poweroff: only the panel daemon stores a power-off request, and none "
            "serves " +
            access->socket() + (toolOptions().direct ? " here (--direct)" : ""));
        return kStatusNoAnswer;
    }
    protocol::Result result;
    if (!access->ask(protocol::ClearPowerOffRequest{}, result)) return kStatusNoAnswer;
    if (const auto* error = std::get_if<protocol::ErrorResult>(&result))
        return access->refused(*error);
    return kStatusOk;
}

}  // namespace

std::vector<Subcommand> waitCommands() {
    return {
        {"wait-poweroff", "", "Wait for the sub-CPU's power-off request",
         "Brings the link up and waits until the sub-CPU asks for power-off with the right\n"
         "guard bytes, then ends with status 0; nothing else ends it with 0, and nothing is\n"
         "printed. A line that another program holds is waited for until it is free; a\n"
         "sub-CPU that does not answer its version requests is waited for all the same.\n"
         "SIGINT and SIGTERM end it at once, by the signal. The wait of a power-off service:\n"
         "\"vantorel-panelctl wait-poweroff && systemctl poweroff\". Through the daemon it\n"
         "waits for a full daemon and for one that restarts, for ever; on the line it hands\n"
         "the line and the wait to a daemon as soon as one serves the socket.\n",
         "", runWaitPowerOff},
        {"clear-poweroff", "", "Forget the power-off request the daemon stored",
         "Asks the daemon to forget a power-off request it has stored and not yet seen\n"
         "through (for the bench). Needs the daemon's change right. Without a daemon there is\n"
         "nothing to clear: only the daemon stores the request; exit status 1.\n",
         "", runClearPowerOff},
    };
}

}  // namespace panelctl
