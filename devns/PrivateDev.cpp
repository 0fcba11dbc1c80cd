#include "devns/PrivateDev.h"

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

constexpr const char* kLinks[][2] = {
    {"/proc/self/fd", "/dev/fd"},       {"/proc/self/fd/0", "/dev/stdin"},
    {"/proc/self/fd/1", "/dev/stdout"}, {"/proc/self/fd/2", "/dev/stderr"},
    {"pts/ptmx", "/dev/ptmx"},
};

// The host's devices as detached copies of their mounts, taken in the new mount namespace
// before the new /dev covers them: the only way to bring them in where mknod is refused.
struct HostDevices {
    int fds[sizeof(kDevices) / sizeof(kDevices[0])];

    HostDevices() {
        for (int& fd : fds) fd = -1;
    }
    ~HostDevices() {
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
    std::string clone() {
        for (size_t i = 0; i < sizeof(kDevices) / sizeof(kDevices[0]); ++i) {
            const std::string path = std::string("/dev/") + kDevices[i].name;
            fds[i] = open_tree(AT_FDCWD, path.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
            if (fds[i] < 0) return failure("open_tree " + path);
        }
        return {};
    }
};

// Root makes the device nodes; in a user namespace the host's nodes are attached onto
// empty files.
std::string makeDevices(const HostDevices* host) {
    for (size_t i = 0; i < sizeof(kDevices) / sizeof(kDevices[0]); ++i) {
        const CharDevice& dev = kDevices[i];
        const std::string path = std::string("/dev/") + dev.name;
        if (!host) {
            if (mknod(path.c_str(), S_IFCHR | 0666, makedev(dev.major, dev.minor)) != 0)
                return failure("mknod " + path);
            chmod(path.c_str(), 0666);  // not narrowed by the umask
            continue;
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) return failure("create " + path);
        close(fd);
        if (move_mount(host->fds[i], "", AT_FDCWD, path.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
            return failure("attach " + path);
    }
    return {};
}

std::string populateDev(const HostDevices* host) {
    std::string error = makeDevices(host);
    if (!error.empty()) return error;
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

std::string writeFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return failure(std::string("open ") + path);
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const std::string error = written ? std::string() : failure(std::string("write ") + path);
    close(fd);
    return error;
}

// A user namespace in which the caller is root, mapped to its own user and group outside.
std::string enterUserNamespace() {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return failure("unshare(CLONE_NEWUSER) (are unprivileged user namespaces allowed?)");
    // An unprivileged process may map its group only after giving up setgroups().
    std::string error = writeFile("/proc/self/setgroups", "deny");
    if (error.empty()) error = writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    if (error.empty()) error = writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    return error;
}

bool sameNamespace(const std::string& a, const std::string& b) {
    struct stat first {
    }, second{};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_ino == second.st_ino && first.st_dev == second.st_dev;
}

}  // namespace

std::string enterPrivateDev(bool allowUserNamespace) {
    HostDevices host;
    const bool asUser = geteuid() != 0;
    if (asUser) {
        if (!allowUserNamespace) return "needs root to create a private mount namespace";
        std::string error = enterUserNamespace();
        if (!error.empty()) return error;
    } else if (unshare(CLONE_NEWNS) != 0) {
        return failure("unshare(CLONE_NEWNS)");
    }
    // Nothing mounted from here on may propagate back to the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failure("make / private");
    if (asUser) {
        std::string error = host.clone();
        if (!error.empty()) return error;
    }
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755,size=1m") != 0)
        return failure("mount tmpfs on /dev");
    return populateDev(asUser ? &host : nullptr);
}

std::string joinPrivateDev(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/ns/";
    char cwd[4096];
    if (!getcwd(cwd, sizeof(cwd))) return failure("getcwd");
    // Both opened first: once in the other user namespace, /proc may say no.
    const int user = ::open((dir + "user").c_str(), O_RDONLY | O_CLOEXEC);
    const int mnt = ::open((dir + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
    std::string error;
    if (user < 0 || mnt < 0) {
        error = failure("open " + dir);
    } else if (!sameNamespace(dir + "user", "/proc/self/ns/user") &&
               setns(user, CLONE_NEWUSER) != 0) {
        error = failure("setns(user namespace of " + std::to_string(pid) + ")");
    } else if (setns(mnt, CLONE_NEWNS) != 0) {
        error = failure("setns(mount namespace of " + std::to_string(pid) + ")");
    } else if (chdir(cwd) != 0) {  // joining a mount namespace moves to its root
        error = failure(std::string("chdir ") + cwd);
    }
    if (user >= 0) close(user);
    if (mnt >= 0) close(mnt);
    return error;
}

Pty::~Pty() {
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
    link = path;
    return {};
}

std::string Pty::holdSlaveRaw() {
    heldSlaveFd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (heldSlaveFd < 0) return failure("open " + slave);
    termios tio{};
    if (tcgetattr(heldSlaveFd, &tio) != 0) return failure("tcgetattr");
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    if (tcsetattr(heldSlaveFd, TCSANOW, &tio) != 0) return failure("tcsetattr");
    return {};
}

void Pty::hangUp() {
    if (masterFd >= 0) close(masterFd);
    masterFd = -1;
}

}  // namespace devns
