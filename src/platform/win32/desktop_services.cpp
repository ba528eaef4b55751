/*
 * Answers desktop-service probes on Windows. The session-bus query always gives nullopt; the
 * smart-card probe opens a user-scope PC/SC context and lists its readers; the port probe keeps
 * the loopback ports that listenerOwner reports as held by this user.
 */
#include "platform/desktop_services.h"

#include "platform/win32/internal.h"

#include <winscard.h>

#include <cstdio>

#include "platform/socket_owner.h"

namespace qm::platform {

// Windows has no session bus: nobody answers.
std::optional<bool> sessionBusNameOwned(const std::string& /*name*/) { return std::nullopt; }

SmartCardService smartCardService() {
  SmartCardService service;
  SCARDCONTEXT context = 0;
  LONG rc = ::SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
  // A failed context leaves reachable unset and stores the result code in error as eight hex
  // digits.
  if (rc != SCARD_S_SUCCESS) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(rc));
    service.error = code;
    return service;
  }
  service.reachable = true;
  DWORD size = 0;
  // This call only sizes the multi-string; an error or an empty list leaves readers empty while
  // reachable stays true.
  rc = ::SCardListReadersW(context, nullptr, nullptr, &size);
  if (rc == SCARD_S_SUCCESS && size > 0) {
    std::wstring names(size, L'\0');
    if (::SCardListReadersW(context, nullptr, names.data(), &size) == SCARD_S_SUCCESS) {
      // A list of texts, each ended by a zero, the whole ended by one more.
      for (std::size_t at = 0; at < names.size() && names[at] != L'\0';) {
        std::size_t end = names.find(L'\0', at);
        service.readers.push_back(win32::narrow(std::wstring_view(names).substr(at, end - at)));
        at = end + 1;
      }
    }
  }
  ::SCardReleaseContext(context);
  return service;
}

std::vector<int> loopbackPortsListenedByThisUser(const std::vector<int>& ports) {
  std::vector<int> out;
  for (int port : ports) {
    if (port < 0 || port > 0xFFFF) continue;
    const auto p = static_cast<std::uint16_t>(port);
    // listenerOwner is asked with both values of its flag; either answer of kThisUser keeps the
    // port.
    if (listenerOwner(p, false).owner == SocketOwner::kThisUser ||
        listenerOwner(p, true).owner == SocketOwner::kThisUser) {
      out.push_back(port);
    }
  }
  return out;
}

}  // namespace qm::platform
