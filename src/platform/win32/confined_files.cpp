// Paths a web page names, confined to one folder of the user. Every folder on the way is held
// open without delete sharing while the walk goes on, so none of them can be renamed or swapped
// for a link meanwhile; a step that is a link (reparse point) is refused.
#include "platform/confined_files.h"

#include "platform/win32/internal.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "platform/paths.h"

namespace qm::platform {

namespace {

using win32::UniqueHandle;
using win32::wide;

// Names the file system would read as something else: devices, and names it trims.
bool reservedName(std::string_view step) {
  if (step.back() == '.' || step.back() == ' ') return true;
  std::string base(step.substr(0, step.find('.')));
  std::transform(base.begin(), base.end(), base.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* device : kDevices) {
    if (base == device) return true;
  }
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
         std::isdigit(static_cast<unsigned char>(base[3]));
}

// The steps of `path` below the folder; nullopt when refused. Pages write '/' only: a backslash,
// a drive, a stream (':') or a path from the root is refused.
std::optional<std::vector<std::string>> stepsOf(std::string_view path) {
  if (path.empty() || path.front() == '/' ||
      path.find_first_of(std::string_view("\\:\0*?\"<>|", 10)) != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string> steps;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view step = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (step.empty()) continue;
    if (step.front() == '.' || reservedName(step)) return std::nullopt;
    steps.emplace_back(step);
  }
  return steps;
}

std::string fullPath(const std::string& path) {
  std::wstring in = wide(path);
  DWORD size = ::GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
  if (size == 0) return {};
  std::wstring out(size, L'\0');
  DWORD got = ::GetFullPathNameW(in.c_str(), size, out.data(), nullptr);
  if (got == 0 || got >= size) return {};
  out.resize(got);
  while (out.size() > 3 && (out.back() == L'\\' || out.back() == L'/')) out.pop_back();
  return win32::narrow(out);
}

ConfinedResult openError(DWORD error) {
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    return ConfinedResult::kMissing;
  }
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? ConfinedResult::kExists
                                                                     : ConfinedResult::kFailed;
}

// A folder of the walk: not a link, this user's, and closed to everyone else's writes.
ConfinedResult openFolder(const std::string& path, bool maySelfBeLink, UniqueHandle& out) {
  out.reset(::CreateFileW(wide(path).c_str(), FILE_LIST_DIRECTORY | READ_CONTROL,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS |
                              (maySelfBeLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                          nullptr));
  if (!out.valid()) return openError(::GetLastError());
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(out.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return ConfinedResult::kFailed;
  }
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT && !maySelfBeLink) {
    return ConfinedResult::kRefused;
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ConfinedResult::kMissing;
  if (win32::securityFault(out.get(), false) != PrivateFileFault::kNone) {
    return ConfinedResult::kRefused;
  }
  return ConfinedResult::kOk;
}

struct Walk {
  ConfinedResult result = ConfinedResult::kRefused;
  std::vector<UniqueHandle> held;  // every folder from the confining one down, held open
  std::string parent;              // path of the folder that holds `name`
  std::string name;                // "" when the path names the folder itself
};

Walk walk(const std::string& folder, std::string_view path, bool wholePath) {
  Walk out;
  std::string base = fullPath(folder);
  if (base.empty()) return out;
  // A drive's root or the home itself: a page would reach every file of the user.
  std::string home = homeFolder();
  if (base.size() <= 3 || (!home.empty() && fullPath(home) == base)) return out;
  auto steps = stepsOf(path);
  if (!steps) return out;
  if (!wholePath) {
    if (steps->empty()) return out;  // the folder itself is no file
    out.name = std::move(steps->back());
    steps->pop_back();
  }
  std::string current = base;
  UniqueHandle handle;
  // The folder itself may be a link: that is where the user put it.
  if ((out.result = openFolder(current, true, handle)) != ConfinedResult::kOk) return out;
  out.held.push_back(std::move(handle));
  for (const std::string& step : *steps) {
    current = win32::joinPath(current, step);
    if ((out.result = openFolder(current, false, handle)) != ConfinedResult::kOk) return out;
    out.held.push_back(std::move(handle));
  }
  out.parent = current;
  out.result = ConfinedResult::kOk;
  return out;
}

}  // namespace

ConfinedResult readConfinedFile(const std::string& folder, std::string_view path,
                                std::uint64_t maxBytes, std::string& bytes) {
  Walk place = walk(folder, path, false);
  if (place.result != ConfinedResult::kOk) return place.result;
  UniqueHandle file(::CreateFileW(wide(win32::joinPath(place.parent, place.name)).c_str(),
                                  GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                  nullptr));
  if (!file.valid()) return openError(::GetLastError());
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return ConfinedResult::kFailed;
  }
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return ConfinedResult::kRefused;
  if (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return ConfinedResult::kMissing;
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return ConfinedResult::kMissing;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) return ConfinedResult::kFailed;
  if (static_cast<std::uint64_t>(size.QuadPart) > maxBytes) return ConfinedResult::kTooLarge;
  std::string text(static_cast<std::size_t>(size.QuadPart), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), text.data() + done, static_cast<DWORD>(text.size() - done), &got,
                    nullptr)) {
      return ConfinedResult::kFailed;
    }
    if (got == 0) break;
    done += got;
  }
  text.resize(done);
  bytes = std::move(text);
  return ConfinedResult::kOk;
}

ConfinedResult createConfinedFile(const std::string& folder, std::string_view path,
                                  std::string_view bytes) {
  Walk place = walk(folder, path, false);
  if (place.result != ConfinedResult::kOk) return place.result;
  std::wstring name = wide(win32::joinPath(place.parent, place.name));
  // CREATE_NEW never opens what is there, a link included.
  UniqueHandle file(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return openError(::GetLastError());
  if (!win32::writeAll(file.get(), bytes)) {
    file.reset();
    ::DeleteFileW(name.c_str());
    return ConfinedResult::kFailed;
  }
  return ConfinedResult::kOk;
}

ConfinedResult checkConfinedFolder(const std::string& folder, std::string_view path) {
  return walk(folder, path, true).result;
}

}  // namespace qm::platform
