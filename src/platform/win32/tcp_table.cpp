/*
 * Reads the system's TCP table for IPv4 or IPv6 together with each socket's owning process id. It
 * turns every row into a TcpTableRow with host-order ports and /proc-style state numbers.
 * readTcpTable is the same read with the process ids dropped. Both give nullopt when the system
 * table cannot be had.
 */
#include "platform/win32/tcp_table.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>

namespace qm::platform {

namespace win32 {

namespace {

// The system's MIB_TCP_STATE numbers, as the /proc text numbers them.
int procState(DWORD state) {
  // States with no /proc counterpart map to 0, and listen maps to kTcpListenState.
  switch (state) {
    case MIB_TCP_STATE_ESTAB: return 0x01;
    case MIB_TCP_STATE_SYN_SENT: return 0x02;
    case MIB_TCP_STATE_SYN_RCVD: return 0x03;
    case MIB_TCP_STATE_FIN_WAIT1: return 0x04;
    case MIB_TCP_STATE_FIN_WAIT2: return 0x05;
    case MIB_TCP_STATE_TIME_WAIT: return 0x06;
    case MIB_TCP_STATE_CLOSED: return 0x07;
    case MIB_TCP_STATE_CLOSE_WAIT: return 0x08;
    case MIB_TCP_STATE_LAST_ACK: return 0x09;
    case MIB_TCP_STATE_LISTEN: return kTcpListenState;
    case MIB_TCP_STATE_CLOSING: return 0x0B;
    default: return 0;
  }
}

std::uint16_t hostPort(DWORD networkPort) {
  // The port sits in the low 16 bits in network order; for example 0x5000 becomes 80 on a
  // little-endian host.
  return ntohs(static_cast<u_short>(networkPort & 0xFFFF));
}

}  // namespace

std::optional<std::vector<OwnedTcpRow>> readOwnedTcpTable(bool ipv6) {
  const ULONG family = ipv6 ? AF_INET6 : AF_INET;
  std::vector<unsigned char> buffer;
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  // The first try uses 4096 bytes; after each too-small answer the buffer grows to the reported
  // need plus 4096, which covers a table that grew between calls; after four too-small answers the
  // table is given up.
  for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer.resize(size + 4096);
    size = static_cast<DWORD>(buffer.size());
    rc = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
  }
  // Any error, including a buffer still too small, yields nullopt.
  if (rc != NO_ERROR) return std::nullopt;
  std::vector<OwnedTcpRow> rows;
  if (ipv6) {
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& r = table->table[i];
      OwnedTcpRow row;
      row.row.ipv6 = true;
      std::memcpy(row.row.local.data(), r.ucLocalAddr, 16);
      std::memcpy(row.row.remote.data(), r.ucRemoteAddr, 16);
      row.row.localPort = hostPort(r.dwLocalPort);
      row.row.remotePort = hostPort(r.dwRemotePort);
      row.row.state = procState(r.dwState);
      row.processId = r.dwOwningPid;
      rows.push_back(row);
    }
  } else {
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& r = table->table[i];
      OwnedTcpRow row;
      // IPv4 addresses fill only the first four bytes of the 16-byte arrays, in the same byte
      // order as the table.
      std::memcpy(row.row.local.data(), &r.dwLocalAddr, 4);  // network order already
      std::memcpy(row.row.remote.data(), &r.dwRemoteAddr, 4);
      row.row.localPort = hostPort(r.dwLocalPort);
      row.row.remotePort = hostPort(r.dwRemotePort);
      row.row.state = procState(r.dwState);
      row.processId = r.dwOwningPid;
      rows.push_back(row);
    }
  }
  return rows;
}

}  // namespace win32

std::optional<std::vector<TcpTableRow>> readTcpTable(bool ipv6) {
  auto owned = win32::readOwnedTcpTable(ipv6);
  if (!owned) return std::nullopt;
  std::vector<TcpTableRow> rows;
  rows.reserve(owned->size());
  for (const win32::OwnedTcpRow& row : *owned) rows.push_back(row.row);
  return rows;
}

}  // namespace qm::platform
