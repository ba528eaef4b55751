/*
 * Small POSIX helpers: descriptor ownership, turning any name into a single path component, making
 * an owned folder under the runtime folder, and reading non-empty environment values.
 */
#include "platform/posix/internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/paths.h"

namespace qm::platform::posix {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) closeFd(fd_);
  fd_ = fd;
}

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

std::string safeFileName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size() + 4);
  auto escape = [&out](unsigned char c) {
    out += '%';
    // Each escaped byte becomes two upper-case hex digits, e.g. '/' (0x2F) gives "%2F".
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  };
  for (char c : name) {
    // '%' is escaped as well, so "a/b" gives "a%2Fb" and the literal "a%2Fb" gives "a%252Fb"; the
    // two never meet.
    if (c == '/' || c == '\\' || c == '%' || c == '\0') {
      escape(static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  // An escaped name always contains '%', so only unescaped names can equal "." or "..".
  if (out.empty() || out == "." || out == "..") {
    // "%", "%2E", "%2E%2E": no other name escapes to these.
    std::string dots;
    dots.swap(out);
    // "" becomes "%", "." becomes "%2E".
    if (dots.empty()) out.push_back('%');
    for (char c : dots) escape(static_cast<unsigned char>(c));
  }
  return out;
}

std::string runtimeSubfolder(const char* sub) {
  std::string base = ensureRuntimeFolder();
  if (base.empty()) return {};
  std::string folder = base + "/" + sub;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  // lstat does not follow links, so a link in place of the folder fails the directory test below.
  if (::lstat(folder.c_str(), &st) != 0) return {};
  // errno says why for callers that report it.
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return {};
  }
  // A folder made by another user is refused even though mkdir reported EEXIST.
  if (st.st_uid != ::geteuid()) {
    errno = EPERM;
    return {};
  }
  return folder;
}

const char* envValue(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

}  // namespace qm::platform::posix
