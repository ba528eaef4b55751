// Which local account owns a loopback TCP socket. A loopback port is open to every account on
// the machine, so the listeners use this to serve only the user who runs them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/socket_address.h"

namespace qm::platform {

enum class SocketOwner { kThisUser, kOtherUser, kUnknown };

struct SocketOwnerAnswer {
  SocketOwner owner = SocketOwner::kUnknown;
  std::uint32_t uid = 0;  // the owner's uid; meaningful only when the owner is known
};

// Where the owner is looked up: the kernel's socket diagnostics first and the tables in
// /proc/net where those are unavailable, or (kTableOnly) the tables alone.
enum class OwnerLookup { kAny, kTableOnly };

// The owner of the socket at the other end of an accepted connection. `peer` is the address the
// connection came from (IPv4 or IPv6), `local` the address it was accepted on. kUnknown when no
// live socket matches, or it is one the kernel keeps without an owner (time-wait).
SocketOwnerAnswer peerOwner(const void* peer, std::size_t peerLength, const SocketAddress& local,
                            OwnerLookup lookup = OwnerLookup::kAny);

// The owner of a socket listening on `port` at a loopback or wildcard address of the family.
// Where several do, another user's is named first. kUnknown when none is found.
SocketOwnerAnswer listenerOwner(std::uint16_t port, bool ipv6,
                                OwnerLookup lookup = OwnerLookup::kAny);

}  // namespace qm::platform
