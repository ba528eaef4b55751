// The owner of a loopback connection's other end, through the kernel's socket diagnostics and
// through the /proc/net tables, on this process's own sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/socket_owner.h"

namespace qm::platform {
namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A loopback listener of the family on a free port, a client connected to it and the accepted
// end; `peer` is the client's address as the listener saw it.
struct Connection {
  bool ipv6;
  Fd listener{-1}, client{-1}, accepted{-1};
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  std::uint16_t port = 0;

  explicit Connection(bool v6) : ipv6(v6) {
    sockaddr_storage address{};
    socklen_t length;
    if (ipv6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      length = sizeof *in6;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *in;
    }
    int family = ipv6 ? AF_INET6 : AF_INET;
    listener.fd = ::socket(family, SOCK_STREAM, 0);
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener.fd, 4) != 0 ||
        ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    client.fd = ::socket(family, SOCK_STREAM, 0);
    if (::connect(client.fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return;
    accepted.fd = ::accept(listener.fd, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  bool ready() const { return accepted.fd >= 0; }
  SocketAddress local() const {
    return ipv6 ? SocketAddress::loopbackIpv6(port) : SocketAddress::loopbackIpv4(port);
  }
  SocketOwnerAnswer owner(OwnerLookup lookup) const {
    return peerOwner(&peer, peerLength, local(), lookup);
  }
};

class SocketOwnerTest : public ::testing::TestWithParam<std::tuple<bool, OwnerLookup>> {
 protected:
  bool ipv6() const { return std::get<0>(GetParam()); }
  OwnerLookup lookup() const { return std::get<1>(GetParam()); }
};

TEST_P(SocketOwnerTest, OwnConnectionAndListenerAreThisUsers) {
  Connection connection(ipv6());
  if (!connection.ready()) GTEST_SKIP() << "no loopback of this family here";
  SocketOwnerAnswer owner = connection.owner(lookup());
  EXPECT_EQ(owner.owner, SocketOwner::kThisUser);
  EXPECT_EQ(owner.uid, ::geteuid());
  SocketOwnerAnswer listening = listenerOwner(connection.port, ipv6(), lookup());
  EXPECT_EQ(listening.owner, SocketOwner::kThisUser);
  EXPECT_EQ(listening.uid, ::geteuid());

  // Another port, or the other family, names no socket at all.
  SocketAddress wrongPort = ipv6() ? SocketAddress::loopbackIpv6(connection.port + 1)
                                   : SocketAddress::loopbackIpv4(connection.port + 1);
  EXPECT_EQ(peerOwner(&connection.peer, connection.peerLength, wrongPort, lookup()).owner,
            SocketOwner::kUnknown);
  SocketAddress otherFamily = ipv6() ? SocketAddress::loopbackIpv4(connection.port)
                                     : SocketAddress::loopbackIpv6(connection.port);
  EXPECT_EQ(peerOwner(&connection.peer, connection.peerLength, otherFamily, lookup()).owner,
            SocketOwner::kUnknown);
  EXPECT_EQ(peerOwner(nullptr, 0, connection.local(), lookup()).owner, SocketOwner::kUnknown);
}

// A closed client's socket waits in time-wait and the kernel reports it as uid 0: that must not
// pass for root's own socket.
TEST_P(SocketOwnerTest, ClosedPeerIsUnknown) {
  Connection connection(ipv6());
  if (!connection.ready()) GTEST_SKIP() << "no loopback of this family here";
  connection.client.close();
  connection.accepted.close();
  SocketOwnerAnswer owner;
  for (int i = 0; i < 50; ++i) {  // the last FIN crosses the loopback at once
    owner = connection.owner(lookup());
    if (owner.owner == SocketOwner::kUnknown) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(owner.owner, SocketOwner::kUnknown);
  connection.listener.close();
  EXPECT_EQ(listenerOwner(connection.port, ipv6(), lookup()).owner, SocketOwner::kUnknown);
}

// A peer that has shut its sending side is closing: its socket no longer speaks for a user.
// One that only our side shut (close-wait) is still live and still the user's.
TEST_P(SocketOwnerTest, OnlyLiveConnectionsHaveAnOwner) {
  struct Case {
    const char* what;
    bool clientShuts;
    SocketOwner expected;
  };
  for (const Case& c : {Case{"our end shut", false, SocketOwner::kThisUser},
                        Case{"peer's end shut", true, SocketOwner::kUnknown}}) {
    SCOPED_TRACE(c.what);
    Connection connection(ipv6());
    if (!connection.ready()) GTEST_SKIP() << "no loopback of this family here";
    ::shutdown(c.clientShuts ? connection.client.fd : connection.accepted.fd, SHUT_WR);
    SocketOwnerAnswer owner;
    for (int i = 0; i < 50; ++i) {  // the FIN and its acknowledgement cross the loopback at once
      owner = connection.owner(lookup());
      if (owner.owner == c.expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(owner.owner, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(FamiliesAndSources, SocketOwnerTest,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(OwnerLookup::kAny,
                                                              OwnerLookup::kTableOnly)));

}  // namespace
}  // namespace qm::platform
