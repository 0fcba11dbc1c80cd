#pragma once

#include <string>
#include <sys/signalfd.h>
#include <sys/types.h>

// A reload that reports the daemon's own result, for the unit's ExecReload=: SIGHUP sent with
// sigqueue() and a value that asks for an answer, answered with SIGURG whose value says
// whether the description was read. A check of the file before a plain SIGHUP would race with
// an edit made between the check and the daemon's read. SIGURG is ignored by default, so an
// answer that reaches a process which did not ask (its asker gone, its pid taken again) harms
// nothing. A plain SIGHUP (kill -HUP) still reloads, unanswered.
namespace paneld {

// vantorel-paneld --reload PID: asks the daemon PID to read its description again and waits
// up to timeoutMs for its answer. 0 when it was read; 1 when it was refused (the daemon's log
// has the reason, and the last good one stays), or no answer came, with why in problem.
int askReload(pid_t daemon, int timeoutMs, std::string& problem);

// The daemon, after a SIGHUP's reload: tells its asker, if it asked, whether it was read.
void answerReload(const signalfd_siginfo& hup, bool read);

}  // namespace paneld
