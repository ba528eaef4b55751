/*
 * Finds the PKCS#11 settings on Windows: an override module from the environment, the user's
 * roaming data folder, and a demo token configuration under it that is exported as SOFTHSM2_CONF
 * only when that variable is unset.
 */
#include "platform/pkcs11_environment.h"

#include "platform/win32/internal.h"

#include <knownfolders.h>
#include <shlobj.h>

namespace qm::platform {

std::optional<std::string> pkcs11ModuleOverride() {
  return win32::envValue("QUILLMARK_PKCS11_MODULE");
}

// The roaming application data folder, the Windows counterpart of the user's data folder.
std::string userDataFolder() {
  if (auto data = win32::envValue("XDG_DATA_HOME")) return *data;
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path))) {
    out = win32::narrow(path);
  }
  ::CoTaskMemFree(path);
  return out;
}

std::string demoTokenConfiguration() {
  return win32::joinPath(userDataFolder(), "quillmark\\softhsm\\softhsm2.conf");
}

// Only an existing file, not a folder, is exported, and the variable is set in this process's own
// environment, where later lookups see it.
void useDemoTokenWhenUnconfigured() {
  if (win32::envValue("SOFTHSM2_CONF")) return;
  std::string configuration = demoTokenConfiguration();
  DWORD attributes = ::GetFileAttributesW(win32::wide(configuration).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::SetEnvironmentVariableW(L"SOFTHSM2_CONF", win32::wide(configuration).c_str());
  }
}

}  // namespace qm::platform
