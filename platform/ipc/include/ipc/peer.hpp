#pragma once
// Who is at the other end of a Unix socket, as the kernel recorded it (SO_PEERCRED).
#include <sys/types.h>

#include <optional>

namespace ipc {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The credentials of the peer of socket `fd`; unset when the kernel gives none.
std::optional<PeerCredentials> PeerCredentialsOf(int fd);

}  // namespace ipc
