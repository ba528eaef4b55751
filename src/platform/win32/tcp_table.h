// The system's TCP table with the process that owns each socket (GetExtendedTcpTable).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/tcp_table.h"

namespace qm::platform::win32 {

struct OwnedTcpRow {
  TcpTableRow row;
  std::uint32_t processId = 0;  // 0 where the system names no owner
};

// Every socket of the family; nullopt when the table cannot be had.
std::optional<std::vector<OwnedTcpRow>> readOwnedTcpTable(bool ipv6);

}  // namespace qm::platform::win32
