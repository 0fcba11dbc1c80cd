#pragma once

#include <string>
#include <sys/types.h>

// The daemon's listening socket, made so that it takes nothing over and follows no link:
// a socket another daemon still accepts on is refused, only one nobody accepts on is
// replaced; the mode comes from the umask at bind and the group is set on the entry itself
// (never through a symbolic link); a directory others may write is refused when running as
// root, since they could swap what is at the path. On close, the socket is removed only if
// the entry at the path is still the one this object bound. The directory stays open, for
// the files kept beside the socket. Under socket activation the service manager's socket is
// taken instead (adopt()): it is the socket unit's, and stays at its path.
class cListenSocket {
  public:
    // The name under which the service manager passes the socket (the socket unit's
    // FileDescriptorName=).
    static constexpr const char* kPassedName = "panel";

    cListenSocket() = default;
    ~cListenSocket();

    cListenSocket(const cListenSocket&) = delete;
    cListenSocket& operator=(const cListenSocket&) = delete;

    // Makes the directory if it is missing, checks it, binds and listens. False with the
    // reason in problem.
    bool open(const std::string& path, int backlog, std::string& problem);
    // The socket the service manager passed under kPassedName, or -1 when it passed none.
    // Other descriptors it passed are left alone, with the environment that names them.
    static int passedSocket();
    // Takes the passed socket fd instead of binding one: it must listen, bound at path, in a
    // directory that open() would accept. False with the reason in problem, fd untouched.
    bool adopt(int fd, const std::string& path, std::string& problem);
    // Whether the socket is the service manager's.
    bool adopted() const { return passed; }
    // Gives the socket to this group, unless it has it already. False with the reason.
    bool giveToGroup(gid_t group, std::string& problem);
    // Closes the socket and removes it from the path if it is still ours.
    void close();

    int fd() const { return socketFd; }
    // The socket's directory, open; -1 before open().
    int dirFd() const { return directoryFd; }
    // The socket's name in its directory.
    const std::string& name() const { return entryName; }

    // Why a directory may not hold a root daemon's socket; empty when it may. Others could
    // otherwise replace the socket, or plant a link for the daemon to follow.
    static std::string unsafeForRoot(const struct stat& directory);

  private:
    bool checkDirectory(const std::string& parent, std::string& problem);
    // What is at the path already: nothing, or a socket nobody accepts on (removed).
    bool clearPath(const std::string& path, std::string& problem);
    // The entry at the path is still the socket this object bound.
    bool stillOurs() const;

    int socketFd = -1;
    int directoryFd = -1;
    std::string entryName;
    bool bound = false;
    bool passed = false;
    dev_t boundDevice = 0;
    ino_t boundInode = 0;
};
