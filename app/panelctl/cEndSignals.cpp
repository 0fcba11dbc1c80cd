#include "app/panelctl/cEndSignals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace panelctl {

namespace {

// What the handler reads: it may run on any thread, the receive thread included, at any time.
std::atomic<int> writeFd{-1};
std::atomic<bool> takenOver{false};
std::atomic<int> statusMeanwhile{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

const int kEndSignals[] = {SIGINT, SIGTERM};

void onEndSignal(int) {
    // Nothing was shown yet and no thread holds anything the kernel does not release.
    if (!takenOver.load()) _exit(statusMeanwhile.load());
    const int savedErrno = errno;
    const char byte = 1;
    // A full pipe already says what this byte would.
    if (write(writeFd.load(), &byte, 1) < 0) errno = savedErrno;
    errno = savedErrno;
}

void setDisposition(void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kEndSignals) sigaction(signal, &action, nullptr);
}

}  // namespace

cEndSignals::cEndSignals(int statusUntilTakeOver) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    readFd = ends[0];
    writeFd.store(ends[1]);
    takenOver.store(false);
    statusMeanwhile.store(statusUntilTakeOver);
    setDisposition(onEndSignal);
}

cEndSignals::~cEndSignals() {
    if (readFd < 0) return;
    setDisposition(SIG_DFL);
    close(writeFd.exchange(-1));
    close(readFd);
}

void cEndSignals::takeOver() { takenOver.store(true); }

}  // namespace panelctl
