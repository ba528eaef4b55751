/*
 * Creates the configuration folder on request and replaces files whole. configFolder(true) makes
 * the parent and then the folder, and returns the path only if it now exists as a folder.
 * replaceFile writes to a fresh temporary beside the target, flushes it, and moves it over the
 * target in one step.
 */
#include "platform/config_folder.h"

#include "platform/win32/internal.h"

#include "platform/paths.h"
#include "platform/random.h"

namespace qm::platform {

std::string configFolder(bool create) {
  std::string folder = configFolder();
  if (folder.empty() || !create) return folder;
  // Everything before the last separator, so "C:\x\app" gives "C:\x". Creation errors, an existing
  // folder included, are ignored; the attribute check below decides.
  std::string base = folder.substr(0, folder.find_last_of("\\/"));
  ::CreateDirectoryW(win32::wide(base).c_str(), nullptr);
  ::CreateDirectoryW(win32::wide(folder).c_str(), nullptr);
  DWORD attributes = ::GetFileAttributesW(win32::wide(folder).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return {};
  }
  return folder;
}

// MoveFileEx with replacement is the system's whole-file swap.
bool replaceFile(const std::string& path, std::string_view bytes) {
  if (path.empty() || path.back() == '\\' || path.back() == '/') return false;
  std::wstring temporary;
  win32::UniqueHandle file;
  // Up to 8 random names are tried; only a name clash retries, and any other error ends the call.
  for (int attempt = 0; attempt < 8 && !file.valid(); ++attempt) {
    unsigned char random[6] = {};
    randomBytes(random, sizeof random);
    std::string suffix;
    for (unsigned char b : random) suffix += "0123456789abcdef"[b & 15];
    temporary = win32::wide(path + ".tmp-" + suffix);
    file.reset(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid() && ::GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  if (!file.valid()) return false;
  bool written = win32::writeAll(file.get(), bytes) && ::FlushFileBuffers(file.get());
  file.reset();
  // The handle is closed before the move so the file can be renamed; on any failure the temporary
  // is deleted, so none is left behind.
  if (!written || !::MoveFileExW(temporary.c_str(), win32::wide(path).c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ::DeleteFileW(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace qm::platform
