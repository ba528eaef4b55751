#include "platform/self_delete.h"

#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/posix/spawn.h"
#include "platform/process.h"

namespace qm::platform {

std::string selfDeleteCommand(const std::string& path, int delaySeconds) {
  std::string quoted = "'";
  for (char c : path) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return "sleep " + std::to_string(delaySeconds) + "; rm -f -- " + quoted;
}

bool packageOwns(const std::string& path) {
  // dpkg-query -S answers "<package>: <path>" for an owned file (its database is its own).
  constexpr char kQuery[] = "/usr/bin/dpkg-query";
  if (::access(kQuery, X_OK) != 0) return false;
  posix::Spawn spawn;
  spawn.program = kQuery;
  spawn.arguments = {kQuery, "-S", path};
  spawn.output = posix::Spawn::Output::kCapture;
  spawn.errors = posix::Spawn::Errors::kDiscard;
  posix::SpawnResult query = posix::run(spawn);
  if (!query.started) return false;
  const std::string& out = query.output;
  // A path with pattern characters may match other files: only the path itself counts.
  const std::string owned = ": " + path;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + start, end - start);
    if (line.size() > owned.size() && line.ends_with(owned)) return true;
    start = end + 1;
  }
  return false;
}

bool scheduleSelfDelete(int delaySeconds) {
  std::error_code error;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  // Already gone (" (deleted)"), or unknown: nothing to remove.
  if (error || path.empty() || path.ends_with(" (deleted)")) return false;
  // An installed package's worker stays: dpkg removes it, and an uninstall check run by hand
  // must not break the installation.
  if (packageOwns(path)) return false;
  return startDetached(selfDeleteCommand(path, delaySeconds), true) == 0;
}

}  // namespace qm::platform
