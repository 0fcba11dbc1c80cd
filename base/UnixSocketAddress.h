#pragma once

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

// The address of the Unix socket at path, for bind and connect. False, with only the family
// set, for a path that is empty or does not fit sun_path with its terminating NUL: cut short,
// it would name another file.
inline bool unixSocketAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}
