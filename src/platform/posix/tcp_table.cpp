#include "platform/tcp_table.h"

#include "platform/files.h"

namespace qm::platform {

std::optional<std::vector<TcpTableRow>> readTcpTable(bool ipv6) {
  std::optional<std::string> table = readTextFile(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  if (!table) return std::nullopt;
  return parseTcpTable(*table);
}

}  // namespace qm::platform
