#include "app/paneld/Access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <vector>

namespace paneld {

namespace {

// getpwuid_r and getgrnam_r take a buffer of the size sysconf suggests, or this.
constexpr size_t kNameBufferBytes = 16384;

bool inGroupList(uid_t uid, gid_t gid, gid_t wanted) {
    if (gid == wanted) return true;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(kNameBufferBytes);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
        // count now says how many there are.
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) return false;
    }
    groups.resize(static_cast<size_t>(count));
    for (gid_t group : groups) {
        if (group == wanted) return true;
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
    peer.admin = credentials.uid == 0 ||
                 (haveAdminGroup && inGroupList(credentials.uid, credentials.gid, adminGid));
    return true;
}

}  // namespace paneld
