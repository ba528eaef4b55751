/*
 * Reads, checks and creates files and folders that must be this user's own. Each check opens the
 * entry itself without following links, then tests its kind with kindFault and its owner and
 * access rules with securityFault, in that order, stopping at the first fault. Private new files
 * and folders get a descriptor that admits only this user and the system. FileLock holds an
 * exclusive lock over a whole file for the life of the object.
 */
#include "platform/private_files.h"

#include "platform/win32/internal.h"

#include <sddl.h>

#include <filesystem>
#include <utility>

#include "platform/random.h"

namespace qm::platform {

namespace {

using win32::UniqueHandle;
using win32::wide;

// Opens the entry itself: a link (reparse point) is opened as the link, never followed.
UniqueHandle openEntry(const std::string& path, DWORD access, PrivateFileFault& fault) {
  // READ_CONTROL lets securityFault read the descriptor through this handle; BACKUP_SEMANTICS lets
  // folders open, and sharing every mode keeps handles others hold from making the open fail.
  UniqueHandle handle(::CreateFileW(wide(path).c_str(), access | READ_CONTROL,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                    nullptr));
  if (!handle.valid()) {
    DWORD error = ::GetLastError();
    fault = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                ? PrivateFileFault::kMissing
                : PrivateFileFault::kUnreadable;
  }
  return handle;
}

PrivateFileFault kindFault(HANDLE handle, bool folder) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    return PrivateFileFault::kUnreadable;
  }
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return PrivateFileFault::kLink;
  bool isFolder = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return isFolder == folder ? PrivateFileFault::kNone : PrivateFileFault::kNotRegular;
}

}  // namespace

PrivateFileFault readPrivateFile(const std::string& path, bool secret, std::string& out) {
  out.clear();
  PrivateFileFault fault = PrivateFileFault::kNone;
  UniqueHandle file = openEntry(path, GENERIC_READ, fault);
  if (!file.valid()) return fault;
  if ((fault = kindFault(file.get(), false)) != PrivateFileFault::kNone) return fault;
  if ((fault = win32::securityFault(file.get(), secret)) != PrivateFileFault::kNone) return fault;
  LARGE_INTEGER size{};
  // Sizes above 0x7FFFFFFF are refused so the size fits the DWORD counts ReadFile takes.
  if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart > 0x7FFFFFFF) {
    return PrivateFileFault::kUnreadable;
  }
  out.resize(static_cast<std::size_t>(size.QuadPart));
  std::size_t done = 0;
  // A read of zero bytes before the end means the file shrank; the loop stops and the short count
  // is caught below.
  while (done < out.size()) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), out.data() + done, static_cast<DWORD>(out.size() - done), &got,
                    nullptr) ||
        got == 0) {
      break;
    }
    done += got;
  }
  if (done != out.size()) {
    // The partly read bytes are wiped before clearing, since the file may hold a secret.
    if (!out.empty()) ::SecureZeroMemory(out.data(), out.size());
    out.clear();
    return PrivateFileFault::kUnreadable;
  }
  return PrivateFileFault::kNone;
}

PrivateFileFault checkPrivateFolder(const std::string& path) {
  PrivateFileFault fault = PrivateFileFault::kNone;
  UniqueHandle folder = openEntry(path, 0, fault);
  if (!folder.valid()) return fault;
  if ((fault = kindFault(folder.get(), true)) != PrivateFileFault::kNone) return fault;
  return win32::securityFault(folder.get(), false);
}

// Walks up to the nearest existing entry: for "C:\a\b\c" with only "C:\a" present, c and b are
// missing and C:\a is then checked as a folder. Reaching the root with nothing found gives
// kMissing.
PrivateFileFault checkPlaceToMake(const std::string& path) {
  std::filesystem::path place(wide(path));
  for (;;) {
    PrivateFileFault fault = PrivateFileFault::kNone;
    UniqueHandle entry = openEntry(win32::narrow(place.native()), 0, fault);
    if (entry.valid()) {
      if ((fault = kindFault(entry.get(), true)) != PrivateFileFault::kNone) return fault;
      return win32::securityFault(entry.get(), false);
    }
    if (fault != PrivateFileFault::kMissing) return fault;
    std::filesystem::path parent = place.parent_path();
    if (parent.empty() || parent == place) return PrivateFileFault::kMissing;
    place = parent;
  }
}

bool writeNewFile(const std::string& path, std::string_view bytes, unsigned mode) {
  win32::PrivateDescriptor owner;
  // Without group or other bits the file is this user's alone; otherwise it takes the folder's
  // rules (others may read a certificate).
  SECURITY_ATTRIBUTES* security = (mode & 077) == 0 ? owner.get() : nullptr;
  // A private file is never made without its descriptor: if it could not be built, nothing is
  // created.
  if ((mode & 077) == 0 && security == nullptr) return false;
  std::wstring name = wide(path);
  // CREATE_NEW fails when the path exists, so nothing is overwritten; share mode 0 keeps others
  // out while writing.
  UniqueHandle file(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return false;
  if (!win32::writeAll(file.get(), bytes) || !::FlushFileBuffers(file.get())) {
    // The handle is closed before the delete, since a file opened with no sharing cannot be
    // deleted while open.
    file.reset();
    ::DeleteFileW(name.c_str());
    return false;
  }
  return true;
}

std::string makeTemporaryFolder(const std::string& prefix) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  win32::PrivateDescriptor owner;
  if (owner.get() == nullptr) return {};
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (!randomBytes(random, sizeof random)) return {};
    std::string path = prefix;
    // Each random byte picks one of 62 letters, giving six after the prefix; a taken name is
    // retried up to 100 times, any other error gives up.
    for (unsigned char r : random) path += kLetters[r % (sizeof kLetters - 1)];
    if (::CreateDirectoryW(wide(path).c_str(), owner.get())) return path;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

bool renameIfAbsent(const std::string& from, const std::string& to) {
  // With no flags the move fails when the target exists and does not copy across volumes.
  return ::MoveFileExW(wide(from).c_str(), wide(to).c_str(), 0) != 0;
}

std::optional<FileLock> FileLock::acquire(const std::string& path) {
  win32::PrivateDescriptor owner;
  UniqueHandle file(::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  owner.get(), OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  // OPEN_ALWAYS creates the file with the private descriptor when absent; an existing file keeps
  // its own rules, but a link or folder is refused.
  if (!file.valid() || kindFault(file.get(), false) != PrivateFileFault::kNone) {
    return std::nullopt;
  }
  OVERLAPPED whole{};
  // Without LOCKFILE_FAIL_IMMEDIATELY the call waits until no other handle holds any part of the
  // range.
  if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    return std::nullopt;
  }
  return FileLock(win32::handleToInt(file.release()));
}

FileLock::~FileLock() {
  if (fd_ == -1) return;
  HANDLE file = win32::intToHandle(fd_);
  OVERLAPPED whole{};
  ::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
  ::CloseHandle(file);
}

}  // namespace qm::platform
