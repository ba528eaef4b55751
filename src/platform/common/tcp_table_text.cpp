// The kernel table text's parser: the same on every system (the tests and the port helper read
// such text); only the reader of the live table differs.
#include "platform/tcp_table.h"

#include <cstring>
#include <sstream>
#include <string>

namespace qm::platform {
namespace {

std::optional<std::uint32_t> hexWord(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                     : -1;
    if (d < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(d);
  }
  return value;
}

// "0100007F:1F90": the address is printed as 32-bit words in host order, so copying each word
// back into memory gives the address bytes in network order on any host. The colon's place
// tells the family.
bool parseEndpoint(std::string_view text, bool& ipv6, std::array<std::uint8_t, 16>& address,
                   std::uint16_t& port) {
  std::size_t colon = text.find(':');
  if (colon != 8 && colon != 32) return false;
  ipv6 = colon == 32;
  for (std::size_t w = 0; w < colon / 8; ++w) {
    std::optional<std::uint32_t> word = hexWord(text.substr(w * 8, 8));
    if (!word) return false;
    std::memcpy(address.data() + w * 4, &*word, 4);
  }
  std::optional<std::uint32_t> value = hexWord(text.substr(colon + 1));
  if (!value || *value > 0xFFFF) return false;
  port = static_cast<std::uint16_t>(*value);
  return true;
}

}  // namespace

std::vector<TcpTableRow> parseTcpTable(std::string_view text) {
  std::vector<TcpTableRow> rows;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state)) continue;
    TcpTableRow row;
    bool remoteIpv6 = false;
    std::optional<std::uint32_t> st = hexWord(state);
    if (!st || !parseEndpoint(local, row.ipv6, row.local, row.localPort) ||
        !parseEndpoint(remote, remoteIpv6, row.remote, row.remotePort) || remoteIpv6 != row.ipv6) {
      continue;
    }
    row.state = static_cast<int>(*st);
    std::string queues, timer, retransmits;
    std::uint32_t uid = 0;
    if (fields >> queues >> timer >> retransmits >> uid) row.uid = uid;
    rows.push_back(row);
  }
  return rows;
}

}  // namespace qm::platform
