#pragma once

#include <string>

// The sub-CPU's power-off request, kept in a file beside the socket so that a daemon that
// is restarted (a crash, the watchdog, a stop and start) still answers its waiters: the
// request comes once, and a waiter that was not connected then must not wait for ever. The
// directory is the service's runtime directory, which a reboot clears. Every access goes
// through the directory's descriptor and follows no symbolic link; the file is replaced
// atomically (a temporary file, synced, renamed), so a crash leaves it whole or absent.
class cPowerOffStore {
  public:
    // The directory (not owned; open while the store is used) and the file's name in it.
    void attach(int dirFd, const std::string& name);
    const std::string& name() const { return fileName; }

    // Whether a request is stored. A file there that this user did not write, or that
    // others may write, is no request (problem then says why; else it is empty).
    bool load(std::string& problem) const;
    // Stores the request. False with the reason in problem.
    bool save(std::string& problem) const;
    // Forgets it. False with the reason in problem.
    bool clear(std::string& problem) const;

  private:
    int directoryFd = -1;
    std::string fileName;
};
