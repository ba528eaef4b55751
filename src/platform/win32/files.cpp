/*
 * File helpers over the wide-character Windows API, with UTF-8 paths converted by win32::wide.
 * Text reads and writes go through C++ streams. Appends open handles with FILE_APPEND_DATA so each
 * write lands at the end, and the private variant checks the opened file before writing.
 */
#include "platform/files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/win32/internal.h"

namespace qm::platform {

using win32::UniqueHandle;
using win32::wide;

// The archive-attribute rule of the system: a failure other than "not found" counts as a file.
bool fileTest(const std::string& path) {
  DWORD attributes = ::GetFileAttributesW(wide(path).c_str());
  // A denied path gives true and a missing one gives false; a folder that is found counts only if
  // its archive bit is set.
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = ::GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
  }
  return (attributes & FILE_ATTRIBUTE_ARCHIVE) != 0;
}

bool folderExists(const std::string& path) {
  DWORD attributes = ::GetFileAttributesW(wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::optional<std::uint64_t> fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::nullopt;
  }
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::optional<std::string> readTextFile(const std::string& path) {
  std::ifstream in(std::filesystem::path(wide(path)));
  if (!in) return std::nullopt;
  std::string text;
  std::string line;
  // Text mode turns CRLF into LF. '\n' goes back after each line that did not end the file: for
  // "a\nb", "a" gets '\n', then "b" reaches the end, so the result is again "a\nb".
  while (std::getline(in, line)) {
    text += line;
    if (!in.eof()) text += '\n';
  }
  return text;
}

bool writeTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(std::filesystem::path(wide(path)), std::ios::trunc);
  if (!out) return false;
  out << text;
  // Closing flushes the stream, so a write error shows in fail() only after close.
  out.close();
  return !out.fail();
}

bool appendToFile(const std::string& path, std::string_view bytes) {
  UniqueHandle file(::CreateFileW(wide(path).c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  return file.valid() && win32::writeAll(file.get(), bytes);
}

// A link (reparse point) is never opened, and a file of another account is left alone.
bool appendToPrivateFile(const std::string& path, std::string_view bytes) {
  // The descriptor applies only when OPEN_ALWAYS creates the file; an existing file keeps its own
  // descriptor, and the owner check below covers that case.
  win32::PrivateDescriptor owner;  // a new file is this user's alone
  UniqueHandle file(::CreateFileW(wide(path).c_str(), FILE_APPEND_DATA | READ_CONTROL,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, owner.get(),
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
  if (!file.valid()) return false;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag) ||
      (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      !win32::ownedByThisUser(file.get())) {
    return false;
  }
  return win32::writeAll(file.get(), bytes);
}

bool createPrivateFolders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(wide(path)), ec);
  // Errors from create_directories are ignored; success means the folder exists afterwards, so a
  // folder that was already there counts.
  return folderExists(path);
}

}  // namespace qm::platform
