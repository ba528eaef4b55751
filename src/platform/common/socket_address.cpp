/*
 * Builds loopback socket addresses for IPv4 and IPv6 as bytes with their size, family and
 * host-order port, and reads peer addresses handed in as a raw pointer and length. Each reader
 * first checks that the length covers the whole sockaddr and that its family matches. It then
 * copies the bytes into a local sockaddr before looking at them, so the caller's buffer needs no
 * particular alignment. Otherwise a reader answers nullopt, false or an empty string.
 */
#include "platform/socket_address.h"

// The socket headers are the one difference between the systems here.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// The neutral family numbers are Windows' own, so its code may pass them to the system.
static_assert(AF_INET == qm::platform::kFamilyIpv4 && AF_INET6 == qm::platform::kFamilyIpv6);
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

namespace qm::platform {

// Keeps sockaddr_in6, the larger of the two forms copied into storage_ below, within 128 bytes.
static_assert(sizeof(sockaddr_in6) <= 128);

SocketAddress SocketAddress::loopbackIpv4(std::uint16_t port) {
  SocketAddress result;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The socket form holds the port in network order while port_ keeps it in host order; port 8080
  // becomes the bytes 0x1F 0x90.
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::memcpy(result.storage_.data(), &address, sizeof address);
  result.size_ = sizeof address;
  result.family_ = kFamilyIpv4;
  result.port_ = port;
  return result;
}

SocketAddress SocketAddress::loopbackIpv6(std::uint16_t port) {
  SocketAddress result;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  std::memcpy(result.storage_.data(), &address, sizeof address);
  result.size_ = sizeof address;
  result.family_ = kFamilyIpv6;
  result.port_ = port;
  return result;
}

std::optional<std::array<std::uint8_t, 4>> ipv4Bytes(const void* address, std::size_t length) {
  if (address == nullptr || length < sizeof(sockaddr_in)) return std::nullopt;
  sockaddr_in peer;
  std::memcpy(&peer, address, sizeof peer);
  if (peer.sin_family != AF_INET) return std::nullopt;
  std::array<std::uint8_t, 4> bytes;
  std::memcpy(bytes.data(), &peer.sin_addr, 4);  // network order: first byte first
  return bytes;
}

namespace {

std::optional<sockaddr_in6> ipv6Address(const void* address, std::size_t length) {
  if (address == nullptr || length < sizeof(sockaddr_in6)) return std::nullopt;
  sockaddr_in6 peer;
  std::memcpy(&peer, address, sizeof peer);
  if (peer.sin6_family != AF_INET6) return std::nullopt;
  return peer;
}

}  // namespace

bool isIpv6Loopback(const void* address, std::size_t length) {
  std::optional<sockaddr_in6> peer = ipv6Address(address, length);
  // True only for ::1 itself; an IPv4-mapped loopback address is a different IPv6 address and
  // answers false.
  return peer && std::memcmp(&peer->sin6_addr, &in6addr_loopback, sizeof(in6_addr)) == 0;
}

std::string ipv6Text(const void* address, std::size_t length) {
  std::optional<sockaddr_in6> peer = ipv6Address(address, length);
  char text[INET6_ADDRSTRLEN] = {};
  // Empty text both for an address that is not a full IPv6 one and when inet_ntop fails.
  if (!peer || ::inet_ntop(AF_INET6, &peer->sin6_addr, text, sizeof text) == nullptr) return {};
  return text;
}

}  // namespace qm::platform
