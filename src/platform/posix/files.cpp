/*
 * Tests, reads and writes whole files by path. Every function here treats an empty path as
 * failure. Truncating and appending writes share writeFile, which writes through writeAll and
 * counts a failed close as failure. The private variants use mode 0600 or 0700: the file append
 * refuses links and files owned by another user, and the folder builder makes each prefix of the
 * path in turn.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/internal.h"
#include "platform/posix/io.h"

namespace qm::platform {

namespace {

bool writeFile(const std::string& path, std::string_view bytes, int mode) {
  if (path.empty()) return false;
  // The 0666 mode only applies when the file is created, and the umask reduces it.
  posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0666));
  if (!fd.valid()) return false;
  bool written = posix::writeAll(fd.get(), bytes);
  // Released before closing so the UniqueFd does not close it again; a write error reported only
  // by close still fails the call.
  return ::close(fd.release()) == 0 && written;
}

}  // namespace

bool fileTest(const std::string& path) {
  struct stat st {};
  // stat follows links, so a dangling link is false, while devices and sockets count as files.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool folderExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::uint64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::string> readTextFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;  // e.g. a folder
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

bool writeTextFile(const std::string& path, const std::string& text) {
  return writeFile(path, text, O_TRUNC);
}

bool appendToPrivateFile(const std::string& path, std::string_view bytes) {
  if (path.empty()) return false;
  posix::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return false;
  // A file another user made in a shared folder would receive this user's lines.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  bool written = posix::writeAll(fd.get(), bytes);
  return ::close(fd.release()) == 0 && written;
}

bool createPrivateFolders(const std::string& path) {
  if (path.empty()) return false;
  std::string partial;
  std::size_t start = 0;
  // The bound is <= so the part after the last slash is made too; "/a/b" tries "" (skipped), "/a",
  // then "/a/b", and start reaches 5 and ends the loop.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    // EEXIST is accepted even when the name is a file, and existing folders keep their own modes;
    // only the last component is checked, by folderExists below.
    if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    start = slash + 1;
  }
  return folderExists(path);
}

bool appendToFile(const std::string& path, std::string_view bytes) {
  // One write per call with O_APPEND, so lines of several processes never interleave.
  return writeFile(path, bytes, O_APPEND);
}

}  // namespace qm::platform
