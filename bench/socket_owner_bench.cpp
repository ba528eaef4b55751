// The cost of telling a connection's owner, which every accepted connection now pays, beside its
// floor: a loopback TCP connect, accept and close with no owner check (and no TLS).
//   floor:  connect + accept + close
//   kernel: the same + the owner through socket diagnostics (the server's path)
//   table:  the same + the owner from /proc/net/tcp (the fall-back)
// Clients close with a reset, so no time-wait sockets pile up in the tables between runs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "platform/socket_owner.h"

namespace {

using qm::platform::OwnerLookup;

struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  Listener() {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(fd, 64);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  }
  ~Listener() { ::close(fd); }
};

void connectAccept(benchmark::State& state, std::optional<OwnerLookup> lookup) {
  Listener listener;
  auto local = qm::platform::SocketAddress::loopbackIpv4(ntohs(listener.address.sin_port));
  linger reset{1, 0};
  int known = 0;
  for (auto _ : state) {
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::connect(client, reinterpret_cast<sockaddr*>(&listener.address), sizeof listener.address);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int accepted = ::accept(listener.fd, reinterpret_cast<sockaddr*>(&peer), &length);
    if (lookup) {
      known += qm::platform::peerOwner(&peer, length, local, *lookup).owner ==
               qm::platform::SocketOwner::kThisUser;
    }
    ::close(client);
    ::close(accepted);
  }
  if (lookup && known != state.iterations()) state.SkipWithError("owner not found");
}

void BM_Floor_ConnectAccept(benchmark::State& state) {
  connectAccept(state, std::nullopt);
}
void BM_ConnectAcceptOwnerKernel(benchmark::State& state) {
  connectAccept(state, OwnerLookup::kAny);
}
void BM_ConnectAcceptOwnerTable(benchmark::State& state) {
  connectAccept(state, OwnerLookup::kTableOnly);
}

BENCHMARK(BM_Floor_ConnectAccept);
BENCHMARK(BM_ConnectAcceptOwnerKernel);
BENCHMARK(BM_ConnectAcceptOwnerTable);

}  // namespace

BENCHMARK_MAIN();
