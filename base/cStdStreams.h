#pragma once

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// Standard input, output and error as descriptors 0, 1 and 2, whatever the caller left closed.
//
// open(2) hands out the lowest free descriptor. A program started with one of the three closed
// (`prog >&-`) would otherwise get the serial device, a log or a socket there, and its next
// puts() or log line would go onto the line as stray bytes, or its device would land on 0,
// which the port does not count as open. Every program calls ensureOpen() first thing in
// main, before it opens anything.
class cStdStreams {
  public:
    virtual ~cStdStreams() = default;

    // Puts /dev/null, read-only, on each of 0, 1 and 2 that is closed: a read then gives end
    // of file, and a write fails with EBADF, so that output to a closed stream is reported
    // as lost rather than vanishing. False when a closed one could not be filled.
    static bool ensureOpen() {
        for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
            if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
            // The lower ones are open by now, so this one is the lowest free descriptor.
            const int opened = open("/dev/null", O_RDONLY);
            if (opened == fd) continue;
            if (opened >= 0) close(opened);
            return false;
        }
        return true;
    }
};
