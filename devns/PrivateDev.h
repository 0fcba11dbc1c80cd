#pragma once

#include <string>
#include <sys/types.h>

// Test and demo support: a private /dev in which a pseudo-terminal can stand at the fixed
// device path of the product, without touching the host's /dev.
namespace devns {

// Moves the calling process (and every process it starts later) into a private mount
// namespace with a fresh /dev: a tmpfs holding the usual character devices and a devpts
// instance of its own. Call it before any thread is started. Returns an empty string on
// success, otherwise why it is impossible here (no root, no namespaces, ...).
//
// Without root it needs allowUserNamespace: the process then first enters a new user
// namespace in which it is root (its own user outside), where the kernel allows the mounts
// but not mknod, so the usual devices are the host's, bound into the new /dev.
std::string enterPrivateDev(bool allowUserNamespace = false);

// Moves the calling process into the private /dev of another process (and into its user
// namespace, when that is not the caller's), keeping the working directory. Call it before
// any thread is started. Empty on success, else the reason.
std::string joinPrivateDev(pid_t pid);

// A pseudo-terminal. The master side is the peer (the simulated sub-CPU or a test); the
// slave side is the device that the code under test opens.
class Pty {
  public:
    Pty() = default;
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // Creates the pair. Returns an empty string on success, else the reason.
    std::string open();
    // Makes the slave appear at path (a symbolic link). Replaces an older link, never a file
    // or a device node.
    std::string linkAt(const std::string& path);
    // Keeps one slave descriptor open, so that the master sees no hang-up while no one
    // else has the device open, and sets the line to raw mode, as a real UART would be.
    std::string holdSlaveRaw();
    // Closes the master: every reader of the slave then sees end of file.
    void hangUp();

    int master() const { return masterFd; }
    const std::string& slavePath() const { return slave; }

  private:
    int masterFd = -1;
    int heldSlaveFd = -1;
    std::string slave;
    std::string link;
};

}  // namespace devns
