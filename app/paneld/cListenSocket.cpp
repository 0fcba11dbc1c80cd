#include "app/paneld/cListenSocket.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "base/UnixSocketAddress.h"

namespace {

std::string parentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

cListenSocket::~cListenSocket() { close(); }

std::string cListenSocket::unsafeForRoot(const struct stat& directory) {
    if (directory.st_mode & S_IWOTH) return "every user may write it";
    if ((directory.st_mode & S_IWGRP) && directory.st_gid != 0)
        return "group " + std::to_string(directory.st_gid) + " may write it";
    if (directory.st_uid != 0) return "it belongs to user " + std::to_string(directory.st_uid);
    return {};
}

bool cListenSocket::open(const std::string& path, int backlog, std::string& problem) {
    sockaddr_un address{};
    entryName = nameOf(path);
    if (!unixSocketAddress(path, address) || entryName.empty()) {
        problem = "the socket path '" + path + "' is empty, too long or a directory";
        return false;
    }
    if (!checkDirectory(parentOf(path), problem) || !clearPath(path, problem)) return false;

    socketFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socketFd < 0) {
        problem = std::string("cannot make the socket: ") + std::strerror(errno);
        return false;
    }
    // 0660 from the start, with no chmod on a path that could by then name something else.
    const mode_t oldMask = umask(0117);
    const int made = bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    const int bindError = errno;
    umask(oldMask);
    if (made != 0) {
        problem = "cannot bind " + path + ": " + std::strerror(bindError);
        return false;
    }
    struct stat entry {};
    if (fstatat(directoryFd, entryName.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(entry.st_mode)) {
        problem = path + " is no longer the socket just bound";
        return false;
    }
    bound = true;
    boundDevice = entry.st_dev;
    boundInode = entry.st_ino;
    if (listen(socketFd, backlog) != 0) {
        problem = "cannot listen on " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

int cListenSocket::passedSocket() {
    char** names = nullptr;
    // The environment is kept: the other descriptors it names are not this object's.
    const int count = sd_listen_fds_with_names(0, &names);
    int found = -1;
    for (int i = 0; i < count && names != nullptr; ++i) {
        if (found < 0 && names[i] != nullptr && std::strcmp(names[i], kPassedName) == 0)
            found = SD_LISTEN_FDS_START + i;
        std::free(names[i]);
    }
    std::free(names);
    return found;
}

bool cListenSocket::adopt(int fd, const std::string& path, std::string& problem) {
    sockaddr_un address{};
    socklen_t size = sizeof(address);
    if (sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        problem = "the socket the service manager passed is no listening Unix stream socket";
        return false;
    }
    const size_t pathBytes =
        size > offsetof(sockaddr_un, sun_path) ? size - offsetof(sockaddr_un, sun_path) : 0;
    const std::string boundAt(address.sun_path, strnlen(address.sun_path, pathBytes));
    // The power-off request is kept beside the socket the clients are told of.
    if (boundAt != path) {
        problem = "the service manager passed the socket " + boundAt + ", not " + path +
                  "; the unit's ListenStream= and the daemon's socket must be the same";
        return false;
    }
    entryName = nameOf(path);
    if (!checkDirectory(parentOf(path), problem)) return false;
    // The loop accepts until the queue is empty: a blocking socket would hold it there.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        problem = std::string("cannot set up the passed socket: ") + std::strerror(errno);
        return false;
    }
    socketFd = fd;
    passed = true;
    return true;
}

bool cListenSocket::checkDirectory(const std::string& parent, std::string& problem) {
    // The runtime directory is normally made by the service manager.
    if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
        problem = "cannot make " + parent + ": " + std::strerror(errno);
        return false;
    }
    directoryFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat directory {};
    if (directoryFd < 0 || fstat(directoryFd, &directory) != 0) {
        problem = "cannot open " + parent + ": " + std::strerror(errno);
        return false;
    }
    if (geteuid() != 0) return true;
    const std::string unsafe = unsafeForRoot(directory);
    if (unsafe.empty()) return true;
    problem = "refusing to serve in " + parent + " as root: " + unsafe +
              "; give the socket a directory only root may write";
    return false;
}

bool cListenSocket::clearPath(const std::string& path, std::string& problem) {
    struct stat existing {};
    if (fstatat(directoryFd, entryName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true;
        problem = "cannot look at " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISSOCK(existing.st_mode)) {
        problem = path + " exists and is not a socket; leaving it alone";
        return false;
    }
    // Another daemon may be serving there: only a socket nobody accepts on is replaced.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        problem = std::string("cannot make a socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_un address{};
    unixSocketAddress(path, address);
    const int connected = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    const int connectError = errno;
    ::close(probe);
    if (connected != 0 && connectError == ENOENT) return true;
    if (connected != 0 && connectError == ECONNREFUSED) {
        // Left by a daemon that did not end cleanly.
        if (unlinkat(directoryFd, entryName.c_str(), 0) != 0 && errno != ENOENT) {
            problem = "cannot remove the stale socket " + path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    if (connected == 0 || connectError == EAGAIN || connectError == EINPROGRESS) {
        problem = "another daemon serves on " + path + "; leaving it alone";
    } else {
        problem = "cannot tell whether a daemon serves on " + path + ": " +
                  std::strerror(connectError) + "; leaving it alone";
    }
    return false;
}

bool cListenSocket::stillOurs() const {
    struct stat entry {};
    return bound && directoryFd >= 0 &&
           fstatat(directoryFd, entryName.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISSOCK(entry.st_mode) && entry.st_dev == boundDevice && entry.st_ino == boundInode;
}

bool cListenSocket::giveToGroup(gid_t group, std::string& problem) {
    // A passed socket has its unit's group (SocketGroup=).
    if (passed) return true;
    struct stat entry {};
    if (!stillOurs() || fstatat(directoryFd, entryName.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        problem = "the socket is no longer at its path";
        return false;
    }
    // Under its unit the daemon runs with that group already, and its sandbox refuses chown.
    if (entry.st_gid == group) return true;
    if (fchownat(directoryFd, entryName.c_str(), static_cast<uid_t>(-1), group,
                 AT_SYMLINK_NOFOLLOW) != 0) {
        problem = std::strerror(errno);
        return false;
    }
    return true;
}

void cListenSocket::close() {
    if (socketFd >= 0) ::close(socketFd);
    socketFd = -1;
    // What another daemon bound there since is not ours to remove, nor is a passed socket,
    // which listens on for the next start.
    if (stillOurs()) unlinkat(directoryFd, entryName.c_str(), 0);
    bound = false;
    passed = false;
    if (directoryFd >= 0) ::close(directoryFd);
    directoryFd = -1;
}
