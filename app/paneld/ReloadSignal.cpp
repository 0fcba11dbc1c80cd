#include "app/paneld/ReloadSignal.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace paneld {

namespace {

// "RELD": a SIGHUP that carries it wants an answer.
constexpr int kAskValue = 0x52454c44;
constexpr int kAnswerSignal = SIGURG;
constexpr int kRead = 0;
constexpr int kRefused = 1;

long long monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int askReload(pid_t daemon, int timeoutMs, std::string& problem) {
    sigset_t answer;
    sigemptyset(&answer);
    sigaddset(&answer, kAnswerSignal);
    // Blocked before the question, so that an answer that comes at once waits for the wait.
    if (sigprocmask(SIG_BLOCK, &answer, nullptr) != 0) {
        problem = std::string("cannot block SIGURG: ") + std::strerror(errno);
        return 1;
    }
    sigval ask{};
    ask.sival_int = kAskValue;
    if (sigqueue(daemon, SIGHUP, ask) != 0) {
        problem = "cannot signal process " + std::to_string(daemon) + ": " + std::strerror(errno);
        return 1;
    }
    const long long end = monotonicMs() + timeoutMs;
    for (;;) {
        const long long left = end - monotonicMs();
        if (left <= 0) break;
        const timespec wait{static_cast<time_t>(left / 1000), (left % 1000) * 1000000};
        siginfo_t info{};
        const int got = sigtimedwait(&answer, &info, &wait);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        // Only the daemon's answer counts; anyone else's SIGURG is no answer.
        if (info.si_pid != daemon || info.si_code != SI_QUEUE) continue;
        if (info.si_value.sival_int == kRead) return 0;
        problem =
            "the description was refused and the last good one is kept; the daemon's "
            "log says why";
        return 1;
    }
    problem = "process " + std::to_string(daemon) + " did not answer within " +
              std::to_string(timeoutMs / 1000) + " s";
    return 1;
}

void answerReload(const signalfd_siginfo& hup, bool read) {
    if (hup.ssi_code != SI_QUEUE || hup.ssi_int != kAskValue) return;
    sigval result{};
    result.sival_int = read ? kRead : kRefused;
    // Never waits: a signal is queued or refused at once.
    sigqueue(static_cast<pid_t>(hup.ssi_pid), kAnswerSignal, result);
}

}  // namespace paneld
