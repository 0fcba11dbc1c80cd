#include "app/core/cPowerOffLatch.h"

#include <utility>

void cPowerOffLatch::note(cLog::eLogLevel level, const std::string& text) const {
    if (say) say(level, text);
}

bool cPowerOffLatch::attach(int dirFd, const std::string& name, std::string& problem) {
    store.attach(dirFd, name);
    stored = true;
    problem.clear();
    // A request stored by an earlier run answers every waiter, as if it had come now: it
    // came once, and its waiter may not have been connected then.
    if (store.load(problem)) {
        isLatched = true;
        note(cLog::LOG_INFO,
             "a power-off request of the sub-CPU is stored from before; waiters are answered "
             "at once");
    }
    return problem.empty();
}

bool cPowerOffLatch::wait(int key, Answer answer) {
    if (isLatched) {
        answer();
        return true;
    }
    return waiters.emplace(key, std::move(answer)).second;
}

bool cPowerOffLatch::clear(std::string& problem) {
    if (stored && !store.clear(problem)) return false;
    if (isLatched) note(cLog::LOG_INFO, "the stored power-off request is cleared");
    isLatched = false;
    return true;
}

void cPowerOffLatch::panelEvent(const panel::Event& event) {
    const auto* request = std::get_if<panel::PowerOffRequest>(&event.message);
    // A wrong guard is shown to monitors, never acted on.
    if (request != nullptr && request->rightGuard) latch();
}

void cPowerOffLatch::latch() {
    const bool first = !isLatched;
    // Stored before any waiter hears of it: a waiter that saw the answer may power the board
    // off, and one that did not must still get it from a restarted daemon. Logged only after
    // both, so that nothing the log does can come between the request and its waiters.
    std::string problem;
    const bool saved = !first || !stored || store.save(problem);
    isLatched = true;
    std::map<int, Answer> answered;
    answered.swap(waiters);
    for (auto& [key, answer] : answered) answer();
    if (!first) return;
    note(cLog::LOG_INFO, "the sub-CPU asks for power-off");
    if (!saved)
        note(cLog::LOG_ERROR, problem + "; the request is kept in memory only, until the daemon ends");
}
