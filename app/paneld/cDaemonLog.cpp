#include "app/paneld/cDaemonLog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include "base/cLog.h"

namespace {

// The service manager names the journal stream it gave the daemon in JOURNAL_STREAM
// ("device:inode"); a standard error that is that stream is the journal's.
bool isJournalStream(const struct stat& st) {
    const char* named = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (named == nullptr || std::sscanf(named, "%llu:%llu", &device, &inode) != 2) return false;
    return device == st.st_dev && inode == st.st_ino;
}

}  // namespace

cLogWriter::Target cDaemonLog::chooseTarget() {
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0) return {STDERR_FILENO, cLogWriter::eWay::Blocking};
    if (isJournalStream(st)) {
        // The journal's native protocol (sd_journal_send) goes through libsystemd's own
        // datagram socket, which blocks when journald falls behind and cannot be made
        // otherwise from here. A stream of the daemon's own is a socket nobody else shares:
        // made non-blocking, it takes "<N>"-prefixed lines with their priority, under the
        // same identifier and unit. Its connect and header are written once, before the loop.
        // (syslog's LOG_INFO: <syslog.h> names its priorities as cLog names its levels, so
        // this file names none of cLog's.)
        const int fd = sd_journal_stream_fd(kIdentifier, LOG_INFO, 1);
        if (fd >= 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0)
            return {fd, cLogWriter::eWay::Send, true, true};
        if (fd >= 0) close(fd);
        // The stream the service manager made: its level prefix is the unit's to set.
        return {STDERR_FILENO, cLogWriter::eWay::Send};
    }
    if (S_ISSOCK(st.st_mode)) return {STDERR_FILENO, cLogWriter::eWay::Send};
    if (S_ISREG(st.st_mode)) return {STDERR_FILENO, cLogWriter::eWay::Blocking};
    // A pipe or a terminal: its O_NONBLOCK would be the shell's and every other process's
    // that shares the open file. A new open file of the same pipe or terminal has flags of
    // its own.
    const int fd = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) return {fd, cLogWriter::eWay::Write, false, true};
    return {STDERR_FILENO, cLogWriter::eWay::Polled};
}

cDaemonLog::cDaemonLog(size_t boundBytes) : out(chooseTarget(), boundBytes) {
    cLog::getInstance()->setOutput(&out);
}

cDaemonLog::~cDaemonLog() {
    detach();
    cLog::getInstance()->setOutput(nullptr);
    out.drain(kExitDrainMs);
}

int cDaemonLog::attach(sd_event* loop) {
    if (out.wakeFd() < 0) return -EMFILE;
    int rc = sd_event_add_io(
        loop, &pWake, out.wakeFd(), EPOLLIN,
        [](sd_event_source*, int, uint32_t, void* self) {
            auto* log = static_cast<cDaemonLog*>(self);
            log->out.takeWake();
            log->out.flush();
            log->sync();
            return 0;
        },
        this);
    if (rc < 0 || out.way() == cLogWriter::eWay::Blocking) return rc;
    rc = sd_event_add_io(
        loop, &pRoom, out.fd(), EPOLLOUT,
        [](sd_event_source*, int, uint32_t, void* self) {
            auto* log = static_cast<cDaemonLog*>(self);
            log->out.flush();
            log->sync();
            return 0;
        },
        this);
    // A file that epoll cannot watch (/dev/null) takes every write at once.
    if (rc == -EPERM) {
        pRoom = nullptr;
        return 0;
    }
    if (rc < 0) return rc;
    sync();
    return 0;
}

void cDaemonLog::detach() {
    pWake = sd_event_source_disable_unref(pWake);
    pRoom = sd_event_source_disable_unref(pRoom);
}

void cDaemonLog::sync() {
    if (pRoom != nullptr)
        sd_event_source_set_enabled(pRoom, out.pending() ? SD_EVENT_ON : SD_EVENT_OFF);
}
