#include "platform/socket_owner.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "platform/win32/internal.h"
#include "platform/win32/tcp_table.h"

namespace qm::platform {

namespace {

constexpr int kTimeWait = 0x06;

// Whose process holds the socket: its token's user against ours. A process whose token cannot
// be read is not one of ours (our own are always open to us).
SocketOwnerAnswer ownerOfProcess(std::uint32_t processId) {
  SocketOwnerAnswer answer;
  if (processId == 0) return answer;  // the system names no owner (or the idle process)
  const std::string& me = win32::currentUserSid();
  if (me.empty()) return answer;
  std::string sid = win32::processUserSid(processId);
  answer.owner = sid == me ? SocketOwner::kThisUser : SocketOwner::kOtherUser;
  answer.uid = win32::sidRid(sid);
  return answer;
}

struct Endpoint {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
};

std::optional<Endpoint> endpointOf(const void* address, std::size_t length) {
  if (address == nullptr || length < sizeof(sockaddr_in)) return std::nullopt;
  sockaddr_in v4;
  std::memcpy(&v4, address, sizeof v4);
  Endpoint out;
  if (v4.sin_family == AF_INET) {
    std::memcpy(out.address.data(), &v4.sin_addr, 4);
    out.port = ntohs(v4.sin_port);
    return out;
  }
  if (v4.sin_family != AF_INET6 || length < sizeof(sockaddr_in6)) return std::nullopt;
  sockaddr_in6 v6;
  std::memcpy(&v6, address, sizeof v6);
  out.ipv6 = true;
  std::memcpy(out.address.data(), &v6.sin6_addr, 16);
  out.port = ntohs(v6.sin6_port);
  return out;
}

bool isLoopbackOrAny(const TcpTableRow& row) {
  static const std::array<std::uint8_t, 16> any{};
  if (row.ipv6) {
    std::array<std::uint8_t, 16> loopback{};
    loopback[15] = 1;
    return row.local == loopback || row.local == any;
  }
  return row.local[0] == 127 || (row.local[0] == 0 && row.local[1] == 0 && row.local[2] == 0 &&
                                 row.local[3] == 0);
}

}  // namespace

// The client's socket is the row whose local end is the peer and whose remote end is us.
SocketOwnerAnswer peerOwner(const void* peer, std::size_t peerLength, const SocketAddress& local,
                            OwnerLookup /*lookup: one table here*/) {
  std::optional<Endpoint> from = endpointOf(peer, peerLength);
  std::optional<Endpoint> to = endpointOf(local.data(), local.size());
  if (!from || !to || from->ipv6 != to->ipv6) return {};
  auto rows = win32::readOwnedTcpTable(from->ipv6);
  if (!rows) return {};
  std::size_t bytes = from->ipv6 ? 16 : 4;
  for (const win32::OwnedTcpRow& owned : *rows) {
    const TcpTableRow& row = owned.row;
    if (row.state == kTimeWait || row.localPort != from->port || row.remotePort != to->port ||
        std::memcmp(row.local.data(), from->address.data(), bytes) != 0 ||
        std::memcmp(row.remote.data(), to->address.data(), bytes) != 0) {
      continue;
    }
    return ownerOfProcess(owned.processId);
  }
  return {};
}

SocketOwnerAnswer listenerOwner(std::uint16_t port, bool ipv6, OwnerLookup /*lookup*/) {
  auto rows = win32::readOwnedTcpTable(ipv6);
  if (!rows) return {};
  SocketOwnerAnswer mine;
  for (const win32::OwnedTcpRow& owned : *rows) {
    if (owned.row.state != kTcpListenState || owned.row.localPort != port ||
        !isLoopbackOrAny(owned.row)) {
      continue;
    }
    SocketOwnerAnswer answer = ownerOfProcess(owned.processId);
    if (answer.owner == SocketOwner::kOtherUser) return answer;
    if (answer.owner == SocketOwner::kThisUser) mine = answer;
  }
  return mine;
}

}  // namespace qm::platform
