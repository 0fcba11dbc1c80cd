/*
 * Gives the calling process its own mount namespace with a fresh, in-memory /dev, and manages a
 * pseudo-terminal that can be published under a fixed path. The namespace has to be entered before
 * the terminal is opened if the terminal is to come from the private devpts. Within Pty, open()
 * finds the slave name that linkAt() and holdSlaveRaw() need, and the destructor cleans up after
 * them. Failures come back as text, success as an empty string.
 */
#include "tools/devns/PrivateDev.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace devns {

namespace {

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

struct CharDevice {
    const char* name;
    unsigned major;
    unsigned minor;
};

// What ordinary programs (and the sanitizers' runtimes) expect to find in /dev.
constexpr CharDevice kDevices[] = {
    {"null", 1, 3},   {"zero", 1, 5},    {"full", 1, 7},
    {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0},
};

// Target first, link second. The relative pts/ptmx resolves to /dev/pts/ptmx, so opening /dev/ptmx
// allocates from the devpts instance mounted here.
constexpr const char* kLinks[][2] = {
    {"/proc/self/fd", "/dev/fd"},       {"/proc/self/fd/0", "/dev/stdin"},
    {"/proc/self/fd/1", "/dev/stdout"}, {"/proc/self/fd/2", "/dev/stderr"},
    {"pts/ptmx", "/dev/ptmx"},
};

std::string populateDev() {
    for (const auto& dev : kDevices) {
        std::string path = std::string("/dev/") + dev.name;
        if (mknod(path.c_str(), S_IFCHR | 0666, makedev(dev.major, dev.minor)) != 0)
            return failure("mknod " + path);
        chmod(path.c_str(), 0666);  // not narrowed by the umask
    }
    // The mount points must exist first. The umask may narrow 01777, but the tmpfs mounted over it
    // brings its own mode.
    if (mkdir("/dev/pts", 0755) != 0 || mkdir("/dev/shm", 01777) != 0) return failure("mkdir");
    if (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620") != 0)
        return failure("mount devpts");
    if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return failure("mount /dev/shm");
    for (const auto& link : kLinks) {
        if (symlink(link[0], link[1]) != 0) return failure(std::string("symlink ") + link[1]);
    }
    return {};
}

// Whether the link at path still leads to target (nobody has replaced it since).
bool pointsAt(const std::string& path, const std::string& target) {
    char buffer[256];
    ssize_t n = readlink(path.c_str(), buffer, sizeof(buffer) - 1);
    if (n <= 0) return false;
    buffer[n] = '\0';
    return target == buffer;
}

}  // namespace

std::string enterPrivateDev() {
    if (geteuid() != 0) return "needs root to create a private mount namespace";
    if (unshare(CLONE_NEWNS) != 0) return failure("unshare(CLONE_NEWNS)");
    // Nothing mounted from here on may propagate back to the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failure("make / private");
    // No MS_NODEV here, unlike on /dev/shm, or the device nodes made by populateDev() could not be
    // opened.
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755,size=1m") != 0)
        return failure("mount tmpfs on /dev");
    return populateDev();
}

Pty::~Pty() {
    // Comparing the target keeps this from deleting a link that another process has since put at
    // the same path.
    if (!link.empty() && pointsAt(link, slave)) unlink(link.c_str());
    if (heldSlaveFd >= 0) close(heldSlaveFd);
    hangUp();
}

std::string Pty::open() {
    masterFd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (masterFd < 0) return failure("posix_openpt");
    if (grantpt(masterFd) != 0 || unlockpt(masterFd) != 0) return failure("unlockpt");
    char name[64];
    if (ptsname_r(masterFd, name, sizeof(name)) != 0) return failure("ptsname_r");
    slave = name;
    return {};
}

std::string Pty::linkAt(const std::string& path) {
    // Only ever replace a link: a real device node at this path (on a board) stays untouched.
    struct stat existing {};
    if (lstat(path.c_str(), &existing) == 0) {
        if (!S_ISLNK(existing.st_mode)) return path + " exists and is not a symbolic link";
        unlink(path.c_str());
    }
    if (symlink(slave.c_str(), path.c_str()) != 0) return failure("symlink " + path);
    // Recorded after symlink() succeeds, so the destructor leaves alone a path where no link was
    // made.
    link = path;
    return {};
}

std::string Pty::holdSlaveRaw() {
    heldSlaveFd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (heldSlaveFd < 0) return failure("open " + slave);
    termios tio{};
    if (tcgetattr(heldSlaveFd, &tio) != 0) return failure("tcgetattr");
    // Raw mode passes bytes through without echo, line buffering or newline translation, which
    // binary packets need.
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    if (tcsetattr(heldSlaveFd, TCSANOW, &tio) != 0) return failure("tcsetattr");
    return {};
}

void Pty::hangUp() {
    if (masterFd >= 0) close(masterFd);
    // Marks it closed, so that a second call, such as the destructor's, cannot close a reused
    // descriptor number.
    masterFd = -1;
}

}  // namespace devns
