#include "platform/self_delete.h"

#include <filesystem>
#include <fstream>
#include <system_error>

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

bool packageOwns(const std::string& path, const std::string& infoFolder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(infoFolder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".list") continue;
    std::ifstream list(it->path());
    for (std::string line; std::getline(list, line);) {
      if (line == path) return true;
    }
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
