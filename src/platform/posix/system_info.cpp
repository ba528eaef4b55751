#include "platform/system_info.h"

#include <sys/utsname.h>

#include <cstdlib>

namespace qm::platform {

std::optional<SystemInfo> systemInfo() {
  utsname u{};
  if (uname(&u) != 0) return std::nullopt;
  return SystemInfo{u.sysname, u.release, u.machine};
}

std::string messagesLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "C";
}

}  // namespace qm::platform
