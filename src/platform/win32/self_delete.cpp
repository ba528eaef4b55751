#include "platform/self_delete.h"

#include "platform/win32/internal.h"

#include "platform/paths.h"
#include "platform/process.h"

namespace qm::platform {

// The pause is a loopback ping (one echo a second), so it lasts the same on every machine and
// sends nothing off it. A Windows path holds no double quote, so quoting it is enough.
std::string selfDeleteCommand(const std::string& path, int delaySeconds) {
  int echoes = (delaySeconds > 0 ? delaySeconds : 0) + 1;
  return "cmd.exe /C ping 127.0.0.1 -n " + std::to_string(echoes) + " > Nul & Del \"" + path +
         "\"";
}

// No package manager owns program files here: the uninstaller removes the rest.
bool packageOwns(const std::string& /*path*/) { return false; }

bool scheduleSelfDelete(int delaySeconds) {
  wchar_t buffer[MAX_PATH] = {};
  DWORD got = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  if (got == 0 || got >= MAX_PATH) return false;
  std::string path = win32::narrow(std::wstring_view(buffer, got));
  // Should the shell not get to it, the file goes at the next restart (when rights allow).
  ::MoveFileExW(buffer, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  return startDetached(selfDeleteCommand(path, delaySeconds), false) == 0;
}

}  // namespace qm::platform
