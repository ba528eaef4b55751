#include "platform/confined_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/paths.h"
#include "platform/posix/internal.h"
#include "platform/posix/io.h"

namespace qm::platform {

namespace {

// The part of an absolute `path` below `base`: "" for the base itself; nullopt when outside.
std::optional<std::string_view> below(std::string_view path, std::string_view base) {
  if (base.empty() || !path.starts_with(base)) return std::nullopt;
  std::string_view rest = path.substr(base.size());
  if (!rest.empty() && rest.front() != '/' && base.back() != '/') return std::nullopt;
  return rest;
}

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// The steps of `path` below `folder`; nullopt when the path is refused.
std::optional<std::vector<std::string>> stepsOf(const std::string& folder,
                                                const std::string& realFolder,
                                                std::string_view path) {
  if (path.empty() || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  bool driveLetter = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  if (driveLetter) return std::nullopt;
  std::string_view rest = path;
  if (path.front() == '/') {
    auto inside = below(path, folder);
    if (!inside) inside = below(path, realFolder);
    if (!inside) return std::nullopt;
    rest = *inside;
  }
  std::vector<std::string> steps;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view step = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (step.empty()) continue;
    if (step.front() == '.') return std::nullopt;  // ".", ".." and hidden names
    steps.emplace_back(step);
  }
  return steps;
}

// A folder this user owns and that no one else may write into, the user's group included.
bool privateEnough(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

ConfinedResult stepError(int error) {
  if (error == ELOOP) return ConfinedResult::kRefused;  // a link (O_NOFOLLOW)
  if (error == ENOENT || error == ENOTDIR) return ConfinedResult::kMissing;
  return ConfinedResult::kFailed;
}

// The path split and its folders opened: `parent` is the folder that holds the last step
// (`name`, "" when the path names the folder itself).
struct Walk {
  ConfinedResult result = ConfinedResult::kRefused;
  posix::UniqueFd parent;
  std::string name;
};

// Opens the folder, then every step but the last (or every step, for `wholePath`) as a folder,
// never through a link.
Walk walk(const std::string& folder, std::string_view path, bool wholePath) {
  Walk out;
  if (folder.empty() || folder.front() != '/') return out;
  std::string realFolder = realPath(folder);
  if (realFolder.empty()) {
    out.result = ConfinedResult::kMissing;
    return out;
  }
  // The root, or the home itself however written ("$HOME/."): a page would reach every file of
  // the user that is not hidden.
  if (realFolder == "/" || realFolder == realPath(homeFolder())) return out;
  auto steps = stepsOf(folder, realFolder, path);
  if (!steps) return out;
  if (!wholePath) {
    if (steps->empty()) return out;  // the folder itself is no file
    out.name = std::move(steps->back());
    steps->pop_back();
  }
  // The folder itself may be a link: that is where the user put it.
  posix::UniqueFd current(::open(realFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) {
    out.result = stepError(errno);
    return out;
  }
  if (!privateEnough(current.get())) return out;
  for (const std::string& step : *steps) {
    posix::UniqueFd next(
        ::openat(current.get(), step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      out.result = stepError(errno);
      return out;
    }
    if (!privateEnough(next.get())) return out;
    current = std::move(next);
  }
  out.parent = std::move(current);
  out.result = ConfinedResult::kOk;
  return out;
}

}  // namespace

ConfinedResult readConfinedFile(const std::string& folder, std::string_view path,
                                std::uint64_t maxBytes, std::string& bytes) {
  Walk place = walk(folder, path, false);
  if (place.result != ConfinedResult::kOk) return place.result;
  // Non-blocking, so that a pipe placed there cannot hold the caller.
  posix::UniqueFd fd(::openat(place.parent.get(), place.name.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return stepError(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ConfinedResult::kFailed;
  if (!S_ISREG(st.st_mode)) return ConfinedResult::kMissing;
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return ConfinedResult::kTooLarge;
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ConfinedResult::kFailed;
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > maxBytes) return ConfinedResult::kTooLarge;  // grew meanwhile
  }
  bytes = std::move(text);
  return ConfinedResult::kOk;
}

ConfinedResult createConfinedFile(const std::string& folder, std::string_view path,
                                  std::string_view bytes) {
  Walk place = walk(folder, path, false);
  if (place.result != ConfinedResult::kOk) return place.result;
  posix::UniqueFd fd(::openat(place.parent.get(), place.name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return errno == EEXIST ? ConfinedResult::kExists : ConfinedResult::kFailed;
  bool written = posix::writeAll(fd.get(), bytes);
  if (::close(fd.release()) != 0) written = false;
  if (!written) {
    ::unlinkat(place.parent.get(), place.name.c_str(), 0);
    return ConfinedResult::kFailed;
  }
  return ConfinedResult::kOk;
}

ConfinedResult checkConfinedFolder(const std::string& folder, std::string_view path) {
  return walk(folder, path, true).result;
}

}  // namespace qm::platform
