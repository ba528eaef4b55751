#include "platform/config_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/paths.h"
#include "platform/posix/internal.h"
#include "platform/random.h"

namespace qm::platform {

namespace {

std::string randomSuffix() {
  unsigned char bytes[6] = {};
  randomBytes(bytes, sizeof bytes);
  std::string out;
  for (unsigned char b : bytes) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

}  // namespace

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
  if (path.empty() || path.back() == '/') return false;
  std::string temporary;
  posix::UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
    temporary = path + ".tmp-" + randomSuffix();
    fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid() && errno != EEXIST) return false;
  }
  if (!fd.valid()) return false;
  bool written = posix::writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  written = ::close(fd.release()) == 0 && written;
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace qm::platform
