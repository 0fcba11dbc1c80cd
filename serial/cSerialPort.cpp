#include "serial/cSerialPort.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include "base/cCurTime.h"
#include "base/cDelay.h"

uint32_t cSerialPort::baudRateCrossTable[kSubcpuBaudRateCount] = {
    B1200, B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400, B460800, B576000, B921600,
};

namespace {

// A bounded wait for the lock tries again this often: flock(2) itself has no timeout.
constexpr long long kLockRetryMs = 10;

// flock(2), again after a signal; false with errno set when it failed.
bool flockRetrying(int fd, int operation) {
    while (flock(fd, operation) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

void setSpeed(termios& tio, uint32_t speed) {
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
}

// 8N1, receiver on, modem lines ignored, raw enough for binary packets. Everything else
// (break handling, VMIN/VTIME, control characters) stays as the device had it.
void applyLineSettings(termios& tio) {
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | ICRNL);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
}

}  // namespace

bool cSerialPort::Open(bool blocking, _eSubcpuBaudRate rate) {
    setFault(OPEN_FAULT_NONE, 0);
    if (!isValidSubcpuBaudRate(rate)) return false;
    if (fd > 0) close(fd);

    fd = open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        setFault(OPEN_FAULT_CANNOT_OPEN, errno);
        return false;
    }
    if (!lock()) {
        const int error = errno;
        setFault(error == EWOULDBLOCK ? OPEN_FAULT_LINE_TAKEN : OPEN_FAULT_CANNOT_OPEN, error);
        close(fd);
        fd = -1;
        return false;
    }

    // A failing settings call leaves a descriptor that still reads and writes, so Open stays
    // true; the first failure is the open fault, and a device that is no terminal at all is
    // told apart from one that refused a setting.
    auto noteSettingsFailure = [this] {
        const int error = errno;
        if (openFault == OPEN_FAULT_NONE)
            setFault(error == ENOTTY ? OPEN_FAULT_NOT_A_TERMINAL : OPEN_FAULT_SETTINGS, error);
    };
    // The open itself never blocks on modem lines; the mode asked for is set afterwards.
    drained = false;
    nonBlocking = !blocking;
    if (fcntl(fd, F_SETFL, blocking ? 0 : O_NONBLOCK) != 0) {
        nonBlocking = true;  // still as opened
        noteSettingsFailure();
    }
    termios tio{};
    // Without the device's own settings, writing ours would reset every flag we leave alone.
    if (tcgetattr(fd, &tio) != 0) {
        noteSettingsFailure();
        return true;
    }
    setSpeed(tio, baudRateCrossTable[rate]);
    applyLineSettings(tio);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) noteSettingsFailure();
    return true;
}

bool cSerialPort::lock() {
    if (lockWaitMs < 0) return flockRetrying(fd, LOCK_EX);
    const long long deadline = cCurTime::getMonotonicMs() + lockWaitMs;
    for (;;) {
        if (flockRetrying(fd, LOCK_EX | LOCK_NB)) return true;
        const int error = errno;
        const long long left = deadline - cCurTime::getMonotonicMs();
        if (error != EWOULDBLOCK || left <= 0) {
            errno = error;
            return false;
        }
        cDelay::mdelay(static_cast<unsigned int>(std::min(left, kLockRetryMs)));
    }
}

void cSerialPort::setFault(eOpenFault fault, int error) {
    openFault = fault;
    openErrno = error;
}

int cSerialPort::Read(unsigned char* buffer, int size, int maxWaitMs) {
    readTimedOut = false;
    if (fd <= 0) return -1;
    int waitMs = readWaitMs;
    if (maxWaitMs >= 0 && (waitMs < 0 || maxWaitMs < waitMs)) waitMs = maxWaitMs;
    for (;;) {
        // Non-blocking port with nothing there yet: sleep until a byte arrives instead of
        // spinning on read. A hang-up wakes poll too, and read then reports it.
        if (drained) {
            pollfd waitFor{fd, POLLIN, 0};
            const int ready = poll(&waitFor, 1, waitMs);
            if (ready == 0) {
                readTimedOut = true;
                return 0;
            }
            if (ready < 0 && errno == EINTR) continue;
            drained = false;
        }
        ssize_t n = read(fd, buffer, static_cast<size_t>(size));
        if (n >= 0) {
            // Less than asked for empties a non-blocking device: the next read would find
            // nothing. A blocking read waits in the kernel instead.
            drained = nonBlocking && n < size;
            return static_cast<int>(n);
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return -1;
        drained = true;
    }
}

bool cSerialPort::SetBlocking(bool blocking) {
    if (fd <= 0) return false;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(fd, F_SETFL, wanted) != 0) return false;
    nonBlocking = !blocking;
    return true;
}

bool cSerialPort::HungUp() const {
    if (fd <= 0) return true;
    pollfd state{fd, 0, 0};
    return poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int cSerialPort::Write(unsigned char* buffer, int count) {
    if (fd <= 0) return -1;
    return static_cast<int>(write(fd, buffer, static_cast<size_t>(count)));
}

int cSerialPort::Close() {
    if (fd <= 0) return fd;
    int result = close(fd);
    fd = -1;
    return result;
}

bool cSerialPort::SetBaudRate(_eSubcpuBaudRate rate) {
    if (fd <= 0 || !isValidSubcpuBaudRate(rate)) return false;
    termios tio{};
    // Without the present settings, writing some back would reset every flag but the speed.
    if (tcgetattr(fd, &tio) != 0) return false;
    setSpeed(tio, baudRateCrossTable[rate]);
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}
