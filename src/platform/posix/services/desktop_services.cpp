/*
 * Probes desktop services for this user: whether a session-bus name has an owner, whether the
 * PC/SC service answers and which readers it lists, and which of the given ports this user listens
 * on at loopback. Each handle taken sits in a small struct whose destructor releases it, so every
 * return path frees it. Without sd-bus support the bus probe answers nullopt.
 */
#include "platform/desktop_services.h"

#include "platform/tcp_table.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#ifdef QUILLMARK_HAVE_SDBUS
#include <systemd/sd-bus.h>
#endif
#include <unistd.h>

#include <algorithm>

#include <cstdint>
#include <string>

namespace qm::platform {

namespace {

// The service's words without their closing full stop, to sit inside a sentence.
std::string errorText(LONG rc) {
  // Trailing full stops are removed, e.g. "No readers." becomes "No readers".
  std::string text = pcsc_stringify_error(rc);
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// Caps each bus call at 2 s.
constexpr std::uint64_t kBusCallTimeoutUs = 2'000'000;

#ifdef QUILLMARK_HAVE_SDBUS
struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() {
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
  }
};

struct Reply {
  sd_bus_message* message = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~Reply() {
    sd_bus_message_unref(message);
    sd_bus_error_free(&error);
  }
};

#endif

struct CardContext {
  SCARDCONTEXT context = 0;
  // Set only after SCardEstablishContext succeeds, so a context that was never established is not
  // released.
  bool held = false;
  ~CardContext() {
    if (held) SCardReleaseContext(context);
  }
};

}  // namespace

std::optional<bool> sessionBusNameOwned(const std::string& name) {
#ifndef QUILLMARK_HAVE_SDBUS
  static_cast<void>(name);
  return std::nullopt;
#else
  Bus bus;
  // nullopt means the answer is unknown, as opposed to false, which means the name has no owner.
  if (sd_bus_open_user(&bus.bus) < 0) return std::nullopt;
  sd_bus_set_method_call_timeout(bus.bus, kBusCallTimeoutUs);
  Reply reply;
  if (sd_bus_call_method(bus.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", &reply.error, &reply.message, "s",
                         name.c_str()) < 0) {
    return std::nullopt;
  }
  int owned = 0;
  if (sd_bus_message_read(reply.message, "b", &owned) < 0) return std::nullopt;
  return owned != 0;
#endif
}

SmartCardService smartCardService() {
  SmartCardService service;
  CardContext card;
  LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &card.context);
  if (rc != SCARD_S_SUCCESS) {
    service.error = errorText(rc);
    return service;
  }
  card.held = true;
  service.reachable = true;
  // SCARD_AUTOALLOCATE has the library allocate the list; it is freed with SCardFreeMemory below.
  DWORD size = SCARD_AUTOALLOCATE;
  LPSTR names = nullptr;
  rc = SCardListReaders(card.context, nullptr, reinterpret_cast<LPSTR>(&names), &size);
  if (rc == SCARD_S_SUCCESS && names != nullptr) {
    // A list of texts, each ended by a null, the list by one more.
    for (const char* name = names; *name != '\0';
         name += std::char_traits<char>::length(name) + 1) {
      service.readers.emplace_back(name);
    }
    SCardFreeMemory(card.context, names);
  } else if (rc != SCARD_E_NO_READERS_AVAILABLE) {
    service.error = errorText(rc);
  }
  return service;
}

std::vector<int> loopbackPortsListenedByThisUser(const std::vector<int>& ports) {
  const std::uint32_t self = ::geteuid();
  std::vector<int> found;
  // Reads the IPv4 table, then the IPv6 one; a table that cannot be read is skipped.
  for (bool ipv6 : {false, true}) {
    std::optional<std::vector<TcpTableRow>> rows = readTcpTable(ipv6);
    if (!rows) continue;
    for (const TcpTableRow& row : *rows) {
      if (row.state != kTcpListenState || row.uid != self) continue;
      // 127.0.0.0/8, ::1 and ::ffff:127.x.
      const bool loopback =
          ipv6 ? (std::all_of(row.local.begin(), row.local.begin() + 15,
                              [](std::uint8_t b) { return b == 0; }) &&
                  row.local[15] == 1) ||
                     (std::all_of(row.local.begin(), row.local.begin() + 10,
                                  [](std::uint8_t b) { return b == 0; }) &&
                      row.local[10] == 0xFF && row.local[11] == 0xFF && row.local[12] == 127)
               : row.local[0] == 127;
      const int port = row.localPort;
      // Keeps only requested ports, each one once even when it is bound on several addresses.
      if (loopback && std::find(ports.begin(), ports.end(), port) != ports.end() &&
          std::find(found.begin(), found.end(), port) == found.end()) {
        found.push_back(port);
      }
    }
  }
  // The result follows the caller's order, e.g. ports {8080, 443} with both found give {8080,
  // 443}.
  std::vector<int> ordered;
  for (int port : ports) {
    if (std::find(found.begin(), found.end(), port) != found.end()) ordered.push_back(port);
  }
  return ordered;
}

}  // namespace qm::platform
