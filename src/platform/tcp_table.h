// The kernel's table of TCP sockets as /proc/net/tcp and /proc/net/tcp6 print it: one reader for
// the port test and the socket owner look-up.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qm::platform {

inline constexpr int kTcpListenState = 0x0A;

// One row. Addresses are the raw network-order bytes (IPv4 in the first four).
struct TcpTableRow {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> local{};
  std::uint16_t localPort = 0;
  std::array<std::uint8_t, 16> remote{};
  std::uint16_t remotePort = 0;
  int state = 0;
  std::optional<std::uint32_t> uid;  // the uid column, where the row has one
};

// The rows of a table's text, "sl local remote st [tx:rx tr:when retransmits uid ...]"; lines
// that do not parse (the header among them) are left out.
std::vector<TcpTableRow> parseTcpTable(std::string_view text);

// The family's table of this network namespace; nullopt when it cannot be read.
std::optional<std::vector<TcpTableRow>> readTcpTable(bool ipv6);

}  // namespace qm::platform
