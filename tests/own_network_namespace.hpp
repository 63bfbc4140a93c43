#pragma once
// For tests that start the web-server service: the service asks for its outbound route with
// a host name, so such a test first moves into a network namespace of its own, where only
// loopback is up and nothing it starts can reach another host.
//
//   int main(int argc, char** argv) {
//     if (int status = EnterOwnNetworkNamespace()) return status;
//     ...
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// 0 once inside; 77 (the tests' skip status) without the root that takes; 1 on failure.
inline int EnterOwnNetworkNamespace() {
  if (geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::printf("SKIP: a network namespace of its own needs root\n");
    return 77;
  }
  return std::system("ip link set lo up") == 0 ? 0 : 1;
}
