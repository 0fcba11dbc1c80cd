#pragma once

#include <string>
#include <sys/types.h>

#include "app/paneld/cClient.h"

// Who may do what: the peer of a connection, and the groups that the socket and the change
// requests belong to (protocol::kSocketGroup, protocol::kAdminGroup).
namespace paneld {

// The group's id; false when there is no such group.
bool groupId(const std::string& name, gid_t& gid);

// The peer of a connected socket (SO_PEERCRED). An admin is root, or a process whose group
// or supplementary groups (SO_PEERGROUPS) included adminGid when it connected, if
// haveAdminGroup: the credentials the kernel checked the socket file's mode against, with no
// name lookup that could hold up the loop. False when the credentials cannot be read.
bool peerOf(int fd, bool haveAdminGroup, gid_t adminGid, cClient::Peer& peer);

}  // namespace paneld
