#pragma once

#include <memory>
#include <string>

#include "app/protocol/Request.h"
#include "app/protocol/Result.h"

#include "panel/PanelEvent.h"

namespace panelctl {

// The panel as a subcommand reaches it, one interface for both ways: through the daemon when
// one serves its socket (cDaemonAccess), else the daemon's own core and line keeper run in
// this process on the line (cDirectAccess). A subcommand builds its typed request, asks it
// here and prints the typed result, the same way either way. Whatever goes wrong is said here
// in the toolbox's words, one line on standard error each.
class cPanelAccess {
  public:
    // What a subcommand needs of the start.
    struct Needs {
        // The job waits for ever (the power-off wait): for a busy daemon, a held line, a line
        // that hangs up; else it has the toolbox's bounds.
        bool waiter = false;
        // On the line, the bring-up sets the switch scan up with this many scan lines (0: not),
        // as the switch subcommand asks; a daemon's scan serves others and stays as it is.
        int switchScanLines = 0;
        // A watch: it needs the line from the start, and ends at once without it.
        bool watch = false;
    };

    enum eReady {
        READY,      // the requests can go
        NO_ANSWER,  // the line works, but the sub-CPU did not answer the bring-up (said)
        NO_LINE,    // no line (said)
    };

    enum eNext {
        NEXT_EVENT,  // an event of the watch
        NEXT_NONE,   // nothing more for now
        NEXT_ENDED,  // the watch ended; why is said
    };

    virtual ~cPanelAccess() = default;

    // Whether the state a watch starts with, and a stored power-off request, are there: only
    // the daemon keeps them, from the events it had.
    virtual bool holdsState() const = 0;
    virtual const std::string& socket() const = 0;
    virtual std::string device() const = 0;

    // The line brought up (on the line, where the faults are said), or the daemon as it is.
    virtual eReady ready() = 0;
    // Asks and waits for the result; false after the failure of the asking itself was said (the
    // daemon lost, silent). An error result is the caller's to word with refused().
    virtual bool ask(const protocol::Request& request, protocol::Result& result) = 0;
    // Says why the request was refused or failed; the exit status.
    virtual int refused(const protocol::ErrorResult& error) = 0;
    // Says why the sub-CPU did not answer info, where the bring-up has not said it already.
    virtual void sayUnanswered(const protocol::InfoResult& info) = 0;

    // After the monitor request's answer: readable when the watch may have something, for a
    // poll beside the caller's own descriptors.
    virtual int eventFd() const = 0;
    // The watch's next event, without waiting.
    virtual eNext nextEvent(panel::Event& event) = 0;

    // Waits for the sub-CPU's power-off request, for ever, through whatever comes (a held line,
    // a hang-up, a daemon that starts and takes the wait over); the exit status.
    virtual int waitPowerOff() = 0;
};

// The way for this subcommand: the daemon when one serves (unless --direct), else the line in
// this process; null after a failure that was said (a socket that answered but cannot be used).
std::unique_ptr<cPanelAccess> openAccess(const char* command, const cPanelAccess::Needs& needs);

}  // namespace panelctl
