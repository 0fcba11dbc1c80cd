/*
 * Turns SIGTERM and SIGINT into a byte on a pipe that a poll can watch; setUp publishes the write
 * end before it installs the handlers, and the destructor restores default handling before it
 * closes the descriptors.
 */
#include "sim/SignalPipe.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};

volatile sig_atomic_t gWriteFd = -1;

void onSignal(int) {
    // write may change errno, and the interrupted code may be about to test it.
    const int savedErrno = errno;
    const char byte = 1;
    // A full pipe already says enough.
    if (write(gWriteFd, &byte, 1) < 0) {
    }
    errno = savedErrno;
}

// Non-blocking matters most for the write end: a full pipe then fails the handler's write instead
// of hanging it.
bool makeNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
           fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

SignalPipe::~SignalPipe() {
    if (installed) {
        for (int sig : kSignals) signal(sig, SIG_DFL);
        gWriteFd = -1;
    }
    if (readFd >= 0) close(readFd);
    if (writeFd >= 0) close(writeFd);
}

std::string SignalPipe::setUp() {
    int fds[2];
    if (pipe(fds) != 0) return std::string("pipe: ") + std::strerror(errno);
    readFd = fds[0];
    writeFd = fds[1];
    if (!makeNonBlocking(readFd) || !makeNonBlocking(writeFd))
        return std::string("fcntl: ") + std::strerror(errno);
    gWriteFd = writeFd;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : kSignals) {
        if (sigaction(sig, &action, nullptr) != 0)
            return std::string("sigaction: ") + std::strerror(errno);
    }
    installed = true;
    return {};
}

}  // namespace sim
