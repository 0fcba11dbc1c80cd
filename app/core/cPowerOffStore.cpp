#include "app/core/cPowerOffStore.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What the file holds; anything else (a torn or foreign file) is no request.
constexpr char kContent[] = "poweroff\n";

std::string failure(const std::string& what, const std::string& name) {
    return what + " " + name + ": " + std::strerror(errno);
}

}  // namespace

void cPowerOffStore::attach(int dirFd, const std::string& name) {
    directoryFd = dirFd;
    fileName = name;
}

bool cPowerOffStore::load(std::string& problem) const {
    problem.clear();
    // O_NONBLOCK: a FIFO planted there must not hold the start up.
    const int fd = openat(directoryFd, fileName.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno != ENOENT) problem = failure("cannot read", fileName);
        return false;
    }
    struct stat file {};
    char buffer[sizeof(kContent)] = {};
    ssize_t got = -1;
    if (fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && file.st_uid == geteuid() &&
        (file.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        got = read(fd, buffer, sizeof(buffer));
    } else {
        problem = fileName + " is not a file of this daemon's own; ignoring it";
    }
    close(fd);
    if (got == static_cast<ssize_t>(sizeof(kContent) - 1) &&
        std::memcmp(buffer, kContent, sizeof(kContent) - 1) == 0)
        return true;
    if (problem.empty()) problem = fileName + " does not hold a power-off request; ignoring it";
    return false;
}

bool cPowerOffStore::save(std::string& problem) const {
    const std::string temporary = fileName + ".new";
    // One left by a crash between create and rename.
    unlinkat(directoryFd, temporary.c_str(), 0);
    const int fd = openat(directoryFd, temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        problem = failure("cannot create", temporary);
        return false;
    }
    const size_t size = sizeof(kContent) - 1;
    bool written = write(fd, kContent, size) == static_cast<ssize_t>(size);
    if (!written) problem = failure("cannot write", temporary);
    // On the disk before the name says so: a crash never leaves an empty file named for it.
    if (written && fsync(fd) != 0) {
        problem = failure("cannot sync", temporary);
        written = false;
    }
    if (close(fd) != 0 && written) {
        problem = failure("cannot write", temporary);
        written = false;
    }
    if (written && renameat(directoryFd, temporary.c_str(), directoryFd, fileName.c_str()) != 0) {
        problem = failure("cannot rename " + temporary + " to", fileName);
        written = false;
    }
    if (!written) {
        unlinkat(directoryFd, temporary.c_str(), 0);
        return false;
    }
    // The rename itself, on a directory kept on a disk.
    fsync(directoryFd);
    return true;
}

bool cPowerOffStore::clear(std::string& problem) const {
    if (unlinkat(directoryFd, fileName.c_str(), 0) == 0 || errno == ENOENT) {
        fsync(directoryFd);
        return true;
    }
    problem = failure("cannot remove", fileName);
    return false;
}
