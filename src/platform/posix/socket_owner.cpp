#include "platform/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "platform/posix/internal.h"
#include "platform/tcp_table.h"

namespace qm::platform {
namespace {

// An endpoint to look for, taken from a socket address.
struct Endpoint {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
};

std::optional<Endpoint> endpointOf(const void* address, std::size_t length) {
  if (address == nullptr || length < sizeof(sa_family_t)) return std::nullopt;
  sa_family_t family;
  std::memcpy(&family, address, sizeof family);
  Endpoint endpoint;
  if (family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    std::memcpy(endpoint.address.data(), &in.sin_addr, 4);
    endpoint.port = ntohs(in.sin_port);
    return endpoint;
  }
  if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    std::memcpy(endpoint.address.data(), &in6.sin6_addr, 16);
    endpoint.port = ntohs(in6.sin6_port);
    endpoint.ipv6 = true;
    return endpoint;
  }
  return std::nullopt;
}

// Only a live connection's socket speaks for its owner: one whose end is closing (time-wait,
// the FIN states, last-ack) may be kept by the kernel after its program let go, with uid 0, and
// half-open ones have none yet. Close-wait stays: that end still sends, only ours has closed.
bool hasOwner(int state) {
  return state == TCP_ESTABLISHED || state == TCP_CLOSE_WAIT;
}

bool loopbackOrAny(const std::array<std::uint8_t, 16>& address, bool ipv6) {
  static constexpr std::array<std::uint8_t, 16> kAny{};
  if (!ipv6)
    return address[0] == 127 || std::equal(address.begin(), address.begin() + 4, kAny.begin());
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  return address == loopback || address == kAny;
}

SocketOwnerAnswer answerFor(std::uint32_t uid) {
  return {uid == ::geteuid() ? SocketOwner::kThisUser : SocketOwner::kOtherUser, uid};
}

// --- The kernel's socket diagnostics (NETLINK_SOCK_DIAG) ---

using Visitor = std::function<void(const TcpTableRow&)>;

TcpTableRow fromDiag(const inet_diag_msg& message) {
  TcpTableRow socket;
  socket.ipv6 = message.idiag_family == AF_INET6;
  std::memcpy(socket.local.data(), message.id.idiag_src, 16);
  std::memcpy(socket.remote.data(), message.id.idiag_dst, 16);
  socket.localPort = ntohs(message.id.idiag_sport);
  socket.remotePort = ntohs(message.id.idiag_dport);
  socket.state = message.idiag_state;
  socket.uid = message.idiag_uid;
  return socket;
}

// Sends one request and hands every socket of the answer to `visit`; false when the kernel
// could not be asked or answered with an error (no such socket included).
bool askKernel(const inet_diag_req_v2& body, bool dump, const Visitor& visit) {
  posix::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return false;
  // The kernel answers at once; the limit only keeps an accepting thread from hanging.
  timeval limit{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  request.body = body;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return false;
  }
  alignas(nlmsghdr) std::array<char, 16384> buffer;
  for (;;) {
    ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (got <= 0) return false;
    auto left = static_cast<unsigned>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE) return true;
      if (header->nlmsg_type == NLMSG_ERROR) return false;
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      inet_diag_msg message;
      std::memcpy(&message, NLMSG_DATA(header), sizeof message);
      visit(fromDiag(message));
    }
    if (!dump) return true;  // an exact lookup answers in one message
  }
}

inet_diag_req_v2 diagRequest(bool ipv6, std::uint32_t states) {
  inet_diag_req_v2 body{};
  body.sdiag_family = ipv6 ? AF_INET6 : AF_INET;
  body.sdiag_protocol = IPPROTO_TCP;
  body.idiag_states = states;
  body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return body;
}

// Every socket of the family's table in /proc/net; false when the table cannot be read.
bool readTable(bool ipv6, const Visitor& visit) {
  std::optional<std::vector<TcpTableRow>> rows = readTcpTable(ipv6);
  if (!rows) return false;
  for (const TcpTableRow& row : *rows) visit(row);
  return true;
}

}  // namespace

SocketOwnerAnswer peerOwner(const void* peer, std::size_t peerLength, const SocketAddress& local,
                            OwnerLookup lookup) {
  std::optional<Endpoint> from = endpointOf(peer, peerLength);
  std::optional<Endpoint> to = endpointOf(local.data(), local.size());
  if (!from || !to || from->ipv6 != to->ipv6) return {};
  // The peer's own socket: its local end is the peer address, its remote end ours.
  std::optional<TcpTableRow> found;
  auto match = [&](const TcpTableRow& socket) {
    if (socket.localPort == from->port && socket.remotePort == to->port &&
        socket.local == from->address && socket.remote == to->address) {
      found = socket;
    }
  };
  bool asked = false;
  if (lookup == OwnerLookup::kAny) {
    inet_diag_req_v2 body = diagRequest(from->ipv6, ~0u);
    body.id.idiag_sport = htons(from->port);
    body.id.idiag_dport = htons(to->port);
    std::memcpy(body.id.idiag_src, from->address.data(), 16);
    std::memcpy(body.id.idiag_dst, to->address.data(), 16);
    asked = askKernel(body, false, match) && found;
  }
  if (!asked) readTable(from->ipv6, match);
  if (!found || !found->uid || !hasOwner(found->state)) return {};
  return answerFor(*found->uid);
}

SocketOwnerAnswer listenerOwner(std::uint16_t port, bool ipv6, OwnerLookup lookup) {
  SocketOwnerAnswer answer;
  auto match = [&](const TcpTableRow& socket) {
    if (socket.state != TCP_LISTEN || socket.localPort != port || !socket.uid ||
        !loopbackOrAny(socket.local, ipv6) || answer.owner == SocketOwner::kOtherUser) {
      return;
    }
    answer = answerFor(*socket.uid);
  };
  bool asked =
      lookup == OwnerLookup::kAny && askKernel(diagRequest(ipv6, 1u << TCP_LISTEN), true, match);
  if (!asked) readTable(ipv6, match);
  return answer;
}

}  // namespace qm::platform
