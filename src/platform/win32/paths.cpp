/*
 * Resolves the Windows folders and names the program uses from the running module's path,
 * known-folder lookups, the temp path and environment overrides. Every lookup yields "" on
 * failure, and each folder built on another one passes that "" on rather than joining onto it.
 * Only ensureRuntimeFolder creates anything; the other runtime-folder calls here give fixed
 * answers.
 */
#include "platform/paths.h"

#include "platform/win32/internal.h"

#include <knownfolders.h>
#include <lmcons.h>
#include <shlobj.h>

#include <algorithm>

namespace qm::platform {

namespace {

using win32::envValue;
using win32::joinPath;
using win32::narrow;
using win32::wide;

// Cuts at the last '\' or '/', so "C:\app\q.exe" gives "C:\app"; with no separator the result is
// "".
std::string withoutLastPart(std::wstring path) {
  std::size_t cut = path.find_last_of(L"\\/");
  if (cut == std::wstring::npos) return {};
  path.resize(cut);
  return narrow(path);
}

// A truncated name fills the whole buffer, so the buffer doubles until the name fits: 260, 520 and
// so on up to 33280 wide characters, past which "" is returned. A null module means this program's
// own image.
std::string modulePath(HMODULE module) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD got = ::GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (got == 0) return {};
    if (got < buffer.size()) {
      buffer.resize(got);
      return narrow(buffer);
    }
    if (buffer.size() > 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

// KF_FLAG_DONT_VERIFY returns the path without checking that it exists; the buffer is freed on
// both outcomes and is still null after a failure.
std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path))) out = narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

// True when the folder was made or already stands as a real folder; a file or a link (reparse
// point) at that path counts as failure.
bool makeFolder(const std::string& path) {
  if (::CreateDirectoryW(wide(path).c_str(), nullptr)) return true;
  DWORD attributes = ::GetFileAttributesW(wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace

std::string programFolder() {
  std::string path = modulePath(nullptr);
  return path.empty() ? std::string() : withoutLastPart(wide(path));
}

std::string moduleFolder(const void* addressInModule) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(addressInModule), &module)) {
    return {};
  }
  std::string path = modulePath(module);
  return path.empty() ? std::string() : withoutLastPart(wide(path));
}

std::string windowsFolder() { return knownFolder(FOLDERID_Windows); }

std::string systemFolder() { return knownFolder(FOLDERID_System); }

std::string commonAppDataFolder() {
  if (auto value = envValue("QUILLMARK_COMMON_APPDATA")) return *value;
  return knownFolder(FOLDERID_ProgramData);
}

std::string userTempFolder() {
  wchar_t buffer[MAX_PATH + 1] = {};
  // The call returns the length without the terminator, or the size it needs when the buffer is
  // short, so a count above MAX_PATH means the path did not fit.
  DWORD got = ::GetTempPathW(MAX_PATH + 1, buffer);
  if (got == 0 || got > MAX_PATH) return {};
  return narrow(std::wstring_view(buffer, got));
}

std::string desktopFolder() { return knownFolder(FOLDERID_Desktop); }

std::string downloadFolder() { return knownFolder(FOLDERID_Downloads); }

// HOMEDRIVE and HOMEPATH count only as a pair, e.g. "C:" + "\Users\me" gives "C:\Users\me\";
// otherwise the profile folder is used. A non-empty result ends in '\'.
std::string homeFolder() {
  auto drive = envValue("HOMEDRIVE");
  auto path = envValue("HOMEPATH");
  std::string home = drive && path ? *drive + *path : knownFolder(FOLDERID_Profile);
  if (home.empty()) return {};
  if (home.back() != '\\') home += '\\';
  return home;
}

std::string stateFolder() {
  std::string local = knownFolder(FOLDERID_LocalAppData);
  return local.empty() ? std::string() : joinPath(local, "KVLQuillmark");
}

// The fixed places the programs have always used on Windows.
std::string defaultLogFile() { return "C:\\ZDLog.log"; }

std::string dumpFolder() {
  if (auto value = envValue("QUILLMARK_DUMP_DIR")) return *value;
  return "C:\\tmp";
}

// Named kernel objects need no folder; this per-user folder only keeps what the programs write
// for themselves (the port test's capture file among them).
std::string ensureRuntimeFolder() {
  // The result is "" when the temp path is unknown or the folder can be neither made nor found as
  // a real folder.
  std::string temp = userTempFolder();
  if (temp.empty()) return {};
  std::string folder = joinPath(temp, "KVLQuillmark");
  return makeFolder(folder) ? folder : std::string();
}

// Kernel objects go with their last handle: nothing is left behind to sweep.
void sweepRuntimeFolder() {}

std::string refusedRuntimeFolder() { return {}; }

bool runtimeFolderOfThisProcessOnly() { return false; }

std::string sessionAreaFolder() {
  std::string common = commonAppDataFolder();
  return common.empty() ? std::string() : joinPath(joinPath(common, "KVLQuillmark"), "Tempfile");
}

std::string configFolder() {
  std::string common = commonAppDataFolder();
  return common.empty() ? std::string() : joinPath(common, "KVLQuillmark");
}

std::string componentFolder() {
  if (auto value = envValue("QUILLMARK_COMPONENT_DIR")) return *value;
  std::string folder = programFolder();
  return folder.empty() ? std::string() : joinPath(folder, "components");
}

std::optional<std::string> userName() {
  wchar_t buffer[UNLEN + 1] = {};
  DWORD size = UNLEN + 1;
  // The returned size counts the terminator, hence size - 1 characters.
  if (!::GetUserNameW(buffer, &size) || size == 0) return std::nullopt;
  return narrow(std::wstring_view(buffer, size - 1));
}

std::string nativePath(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// Windows names are the system's own: an image is "X.exe", a library "X.dll".
std::string executableName(std::string_view imageName) { return std::string(imageName); }

std::string libraryName(std::string_view dllName) { return std::string(dllName); }

}  // namespace qm::platform
