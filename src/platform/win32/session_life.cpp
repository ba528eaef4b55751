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

std::string sessionMarkText(const SessionMark& mark) {
  return "display=" + mark.display + "\ndisplayServer=" + std::to_string(mark.displayServer) +
         "\nbus=" + mark.bus + "\nbusServer=" + std::to_string(mark.busServer) +
         "\nlogin=" + mark.login + "\n";
}

std::optional<SessionMark> parseSessionMark(std::string_view text) {
  SessionMark mark;
  int seen = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, equals);
    std::string value(line.substr(equals + 1));
    auto number = [&value](long long& out) {
      if (value.empty() || value.size() > 18 ||
          value.find_first_not_of("0123456789") != std::string::npos) {
        return false;
      }
      out = std::stoll(value);
      return true;
    };
    bool ok = key == "display"         ? (mark.display = value, true)
              : key == "displayServer" ? number(mark.displayServer)
              : key == "bus"           ? (mark.bus = value, true)
              : key == "busServer"     ? number(mark.busServer)
              : key == "login"         ? (mark.login = value, true)
                                       : false;
    if (!ok) return std::nullopt;
    ++seen;
  }
  if (seen != 5) return std::nullopt;
  return mark;
}

}  // namespace qm::platform
