// The desktop session on Windows is the logon session of the process (its Terminal Services
// session id); a logoff ends it and every program in it.
#include "platform/session_life.h"

#include "platform/win32/internal.h"

#include <wtsapi32.h>

#include <cstdlib>

namespace qm::platform {

SessionMark currentSession() {
  SessionMark mark;
  DWORD id = 0;
  if (::ProcessIdToSessionId(::GetCurrentProcessId(), &id)) mark.login = std::to_string(id);
  return mark;
}

std::string sessionGone(const SessionMark& mark, bool askLogin) {
  if (!askLogin || mark.login.empty()) return {};
  DWORD id = static_cast<DWORD>(std::strtoul(mark.login.c_str(), nullptr, 10));
  LPWSTR buffer = nullptr;
  DWORD size = 0;
  if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, id, WTSConnectState, &buffer,
                                     &size)) {
    // No such session any more; anything else (no service to ask) is not taken as an end.
    return ::GetLastError() == ERROR_NOT_FOUND ? "login session " + mark.login + " gone" : "";
  }
  auto state = *reinterpret_cast<const WTS_CONNECTSTATE_CLASS*>(buffer);
  ::WTSFreeMemory(buffer);
  if (state == WTSReset || state == WTSDown) return "login session " + mark.login + " closing";
  return {};
}

}  // namespace qm::platform
