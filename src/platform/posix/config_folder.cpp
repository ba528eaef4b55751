/*
 * Returns the configuration folder and can create it. Parents come from create_directories, the
 * folder from mkdir 0700, and the result is kept only if it is a directory owned by the effective
 * user; otherwise the call returns an empty string.
 */
#include "platform/config_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/paths.h"
#include "platform/posix/io.h"

namespace qm::platform {

std::string configFolder(bool create) {
  std::string folder = configFolder();
  if (folder.empty() || !create) return folder;
  std::string base = folder.substr(0, folder.rfind('/'));
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return {};
  }
  return folder;
}

bool replaceFile(const std::string& path, std::string_view bytes) {
  return posix::replaceFile(path, bytes) == 0;
}

}  // namespace qm::platform
