#include "app/paneld/Access.h"

#include <algorithm>
#include <cerrno>
#include <grp.h>
#include <sys/socket.h>
#include <vector>

namespace paneld {

namespace {

// getgrnam_r takes a buffer of the size sysconf suggests, or this.
constexpr size_t kNameBufferBytes = 16384;
// Most processes hold fewer supplementary groups; the kernel says how many when there are more.
constexpr size_t kUsualGroups = 32;

// The supplementary groups the peer's process held when it connected (SO_PEERGROUPS).
bool peerGroups(int fd, std::vector<gid_t>& groups) {
    groups.resize(kUsualGroups);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            return true;
        }
        // ERANGE: size now says how much room they need.
        if (errno != ERANGE) return false;
        groups.resize(size / sizeof(gid_t));
    }
    return false;
}

}  // namespace

bool groupId(const std::string& name, gid_t& gid) {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(kNameBufferBytes);
    if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return false;
    }
    gid = entry.gr_gid;
    return true;
}

bool peerOf(int fd, bool haveAdminGroup, gid_t adminGid, cClient::Peer& peer) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    std::vector<gid_t> groups;
    // Groups that cannot be read give no rights.
    peer.admin =
        credentials.uid == 0 ||
        (haveAdminGroup && (credentials.gid == adminGid ||
                            (peerGroups(fd, groups) &&
                             std::find(groups.begin(), groups.end(), adminGid) != groups.end())));
    return true;
}

}  // namespace paneld
