/*
 * Looks up account entries by uid or by name through the reentrant passwd calls, both sharing one
 * helper that sizes a buffer, grows it while the call reports it too small, and copies the fields
 * out.
 */
#include "platform/posix/accounts.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qm::platform::posix {

namespace {

template <typename Lookup>
std::optional<Account> lookUp(Lookup lookup) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // A hint of zero or less (no limit known) falls back to 16 KiB.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A long entry (many groups' worth of text) needs more room than the hint.
  while (lookup(&entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // Any error other than ERANGE, like a missing entry, leaves `found` null.
  if (found == nullptr) return std::nullopt;
  // Copied out because entry's strings point into `buffer`, freed on return; null fields become
  // "".
  return Account{entry.pw_uid, entry.pw_gid, entry.pw_name != nullptr ? entry.pw_name : "",
                 entry.pw_dir != nullptr ? entry.pw_dir : ""};
}

}  // namespace

std::optional<Account> accountById(uid_t uid) {
  return lookUp([uid](passwd* e, char* b, std::size_t n, passwd** f) {
    return ::getpwuid_r(uid, e, b, n, f);
  });
}

std::optional<Account> accountByName(const std::string& name) {
  return lookUp([&name](passwd* e, char* b, std::size_t n, passwd** f) {
    return ::getpwnam_r(name.c_str(), e, b, n, f);
  });
}

}  // namespace qm::platform::posix
