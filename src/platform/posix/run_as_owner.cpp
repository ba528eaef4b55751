/*
 * Picks whose home databases a run handles and runs work in a forked child under that owner's ids,
 * returning what the child writes through a pipe. homeOwner chooses the sudo caller's account, or
 * else the current ids. When root holds a HOME owned by someone else, it marks the owner so that
 * asOwner drops to that home's uid and gid before calling work. pack and unpack frame the child's
 * reply as length-prefixed fields.
 */
#include "platform/posix/run_as_owner.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths.h"
#include "platform/posix/accounts.h"
#include "platform/posix/internal.h"
#include "platform/posix/io.h"

namespace qm::platform::posix {

namespace {

// Child exit code for failing to take the ids or enter "/"; asOwner turns it into EPERM.
constexpr int kDropFailed = 120;

}  // namespace

Owner homeOwner() {
  Owner owner;
  const bool root = ::geteuid() == 0;
  const char* sudoUser = root ? envValue("SUDO_USER") : nullptr;
  if (sudoUser != nullptr && std::string_view(sudoUser) != "root") {
    // Through sudo the user who asked is meant, whatever HOME sudo left.
    std::optional<Account> account = accountByName(sudoUser);
    if (account && account->home.starts_with('/')) {
      // Drops only for a non-root sudo account. The home gains a '/', so a home of "/" becomes
      // "//" and is cleared just below.
      owner = {account->uid != 0, account->uid, account->gid, account->name, account->home + "/"};
      if (owner.home == "//") owner.home.clear();
      return owner;
    }
  }
  owner.uid = ::geteuid();
  owner.gid = ::getegid();
  owner.home = homeFolder();
  if (owner.home == "/") owner.home.clear();
  if (!root || owner.home.empty()) return owner;
  // Root with someone's HOME: that home's owner owns its databases. A missing home is nobody's
  // and gets no databases made by root.
  struct stat st {};
  // A missing home, or one that is not a directory, is cleared so that root makes no databases
  // there.
  if (::stat(owner.home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    owner.home.clear();
    return owner;
  }
  // A home owned by root is handled as root, without dropping.
  if (st.st_uid == 0) return owner;
  owner.drop = true;
  owner.uid = st.st_uid;
  owner.gid = st.st_gid;
  // With a known account, its primary group and name are used, and the name lets initgroups set
  // the supplementary groups.
  if (std::optional<Account> account = accountById(st.st_uid)) {
    owner.gid = account->gid;
    owner.name = account->name;
  }
  return owner;
}

std::optional<std::string> asOwner(const Owner& owner, const std::function<std::string()>& work,
                                   int& error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = errno;
    return std::nullopt;
  }
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  pid_t pid = ::fork();
  if (pid < 0) {
    error = errno;
    return std::nullopt;
  }
  if (pid == 0) {
    // Only the calling thread lives on here; nothing is logged (the log belongs to the parent).
    readEnd.reset();
    // No descriptor root opened reaches the tools run below, whatever its flags.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (owner.drop) {
      // Without an account name the supplementary groups are emptied instead.
      bool groups = owner.name.empty() ? ::setgroups(0, nullptr) == 0
                                       : ::initgroups(owner.name.c_str(), owner.gid) == 0;
      // After dropping, the ids are checked, and setuid(0) must fail: succeeding would mean root
      // could still be regained.
      if (!groups || ::setgid(owner.gid) != 0 || ::setuid(owner.uid) != 0 ||
          ::geteuid() != owner.uid || ::getegid() != owner.gid || ::setuid(0) == 0) {
        ::_exit(kDropFailed);
      }
    }
    ::umask(077);
    if (::chdir("/") != 0) ::_exit(kDropFailed);
    int code = 1;
    try {
      // An exception from work, or a failed write, leaves exit code 1.
      code = writeAll(writeEnd.get(), work()) ? 0 : 1;
    } catch (...) {
    }
    ::_exit(code);
  }
  writeEnd.reset();
  // Reading before waitpid lets a child whose reply exceeds the pipe's buffer finish writing and
  // exit.
  std::optional<std::string> out = readAll(readEnd.get());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out && WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
  // Any failure other than kDropFailed, including death by signal, reports ECHILD.
  error = WIFEXITED(status) && WEXITSTATUS(status) == kDropFailed ? EPERM : ECHILD;
  return std::nullopt;
}

void pack(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

// Example: "3:abc2:de" gives {"abc", "de"}; empty text gives an empty vector. A length has 1 to 9
// digits.
std::optional<std::vector<std::string>> unpack(std::string_view text) {
  std::vector<std::string> fields;
  while (!text.empty()) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 9) return std::nullopt;
    std::size_t size = 0;
    for (char c : text.substr(0, colon)) {
      if (c < '0' || c > '9') return std::nullopt;
      size = size * 10 + static_cast<std::size_t>(c - '0');
    }
    text.remove_prefix(colon + 1);
    // A field that runs past the end of the text rejects the whole reply.
    if (size > text.size()) return std::nullopt;
    fields.emplace_back(text.substr(0, size));
    text.remove_prefix(size);
  }
  return fields;
}

// Example: "-12" gives -12 and "1x" gives 0. A lone "-" or an empty text gives 0.
int unpackInt(const std::string& text) {
  int value = 0;
  bool negative = !text.empty() && text.front() == '-';
  for (char c : std::string_view(text).substr(negative ? 1 : 0)) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

}  // namespace qm::platform::posix
