/*
 * Reads, checks and makes files and folders that must belong only to this user, never following
 * links. readPrivateFile first judges the entry with lstat through entryFault, then opens it with
 * O_NOFOLLOW and judges owner, mode and size again on the open descriptor through ownership, so an
 * entry swapped between the look and the open is still caught. checkPlaceToMake walks up to the
 * nearest existing ancestor of a path and judges that one. Each check returns the first fault it
 * meets as a PrivateFileFault.
 */
#include "platform/private_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix/internal.h"
#include "platform/posix/io.h"

namespace qm::platform {

namespace {

// A secret file may grant nothing to group or others (077); any other may only not be writable by
// them (022). For example, mode 0644 passes when not secret but gives kOpenToOthers when secret.
PrivateFileFault ownership(const struct stat& st, bool secret) {
  if (st.st_uid != ::geteuid()) return PrivateFileFault::kNotOwned;
  const mode_t others = secret ? 077 : 022;
  if ((st.st_mode & others) != 0) return PrivateFileFault::kOpenToOthers;
  return PrivateFileFault::kNone;
}

// The entry itself, links not followed.
PrivateFileFault entryFault(const std::string& path, bool folder) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? PrivateFileFault::kMissing
                                               : PrivateFileFault::kUnreadable;
  }
  if (S_ISLNK(st.st_mode)) return PrivateFileFault::kLink;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return PrivateFileFault::kNotRegular;
  return PrivateFileFault::kNone;
}

}  // namespace

PrivateFileFault readPrivateFile(const std::string& path, bool secret, std::string& out) {
  out.clear();
  if (PrivateFileFault fault = entryFault(path, false); fault != PrivateFileFault::kNone) {
    return fault;
  }
  // O_NONBLOCK: a FIFO swapped in after the look above must not hang the reader.
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    return errno == ELOOP    ? PrivateFileFault::kLink
           : errno == ENOENT ? PrivateFileFault::kMissing
                             : PrivateFileFault::kUnreadable;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return PrivateFileFault::kUnreadable;
  if (!S_ISREG(st.st_mode)) return PrivateFileFault::kNotRegular;
  if (PrivateFileFault fault = ownership(st, secret); fault != PrivateFileFault::kNone) {
    return fault;
  }
  // Certificates and keys are a few kilobytes; anything far larger is not ours.
  constexpr off_t kLargest = 1 << 20;
  // 1 << 20 is 1 MiB; a larger file is refused whole rather than read in part.
  if (st.st_size > kLargest) return PrivateFileFault::kUnreadable;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  while (have < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  // A short read (the file shrank, or read failed) leaves no part behind: the text read so far is
  // overwritten with zeros before out is emptied.
  if (have != out.size()) {
    out.assign(out.size(), '\0');
    out.clear();
    return PrivateFileFault::kUnreadable;
  }
  return PrivateFileFault::kNone;
}

PrivateFileFault checkPrivateFolder(const std::string& path) {
  if (PrivateFileFault fault = entryFault(path, true); fault != PrivateFileFault::kNone) {
    return fault;
  }
  struct stat st {};
  // Folders use the non-secret rule, so others may enter and list one but not write into it.
  if (::lstat(path.c_str(), &st) != 0) return PrivateFileFault::kUnreadable;
  return ownership(st, false);
}

PrivateFileFault checkPlaceToMake(const std::string& path) {
  std::string at = path;
  for (;;) {
    struct stat st {};
    // Example: for /a/b/c where only /a exists, /a/b/c and /a/b give ENOENT and /a is the one
    // judged. Unlike holdsOursSafely, a sticky bit does not excuse write bits for others.
    if (::lstat(at.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return PrivateFileFault::kLink;
      if (!S_ISDIR(st.st_mode)) return PrivateFileFault::kNotRegular;
      if (st.st_uid != ::geteuid() && st.st_uid != 0) return PrivateFileFault::kNotOwned;
      // Only where no one else may add to it (a sticky /tmp is no place to make).
      return (st.st_mode & 022) != 0 ? PrivateFileFault::kOpenToOthers : PrivateFileFault::kNone;
    }
    if (errno != ENOENT) return PrivateFileFault::kUnreadable;
    const std::size_t slash = at.find_last_of('/');
    // A path that runs out of parents (no slash, or only a top-level entry left) gives kMissing;
    // the root itself is never judged.
    if (slash == std::string::npos || slash == 0) return PrivateFileFault::kMissing;
    at.resize(slash);
  }
}

bool writeNewFile(const std::string& path, std::string_view bytes, unsigned mode) {
  // O_CREAT with O_EXCL fails on any existing entry, a link included, so only a file made by this
  // call is written.
  posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            static_cast<mode_t>(mode)));
  if (!fd.valid()) return false;
  // The umask may have taken bits away; the mode asked for is the mode given.
  bool done = ::fchmod(fd.get(), static_cast<mode_t>(mode)) == 0 &&
              posix::writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  if (::close(fd.release()) != 0) done = false;
  // Any failed step removes the partly written file, so the path stays free for the next attempt.
  if (!done) ::unlink(path.c_str());
  return done;
}

std::string makeTemporaryFolder(const std::string& prefix) {
  std::string path = prefix + "XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return {};
  return path;
}

bool renameIfAbsent(const std::string& from, const std::string& to) {
  // RENAME_NOREPLACE makes the rename fail when `to` already exists instead of replacing it.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

std::optional<FileLock> FileLock::acquire(const std::string& path) {
  posix::UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd.valid()) return std::nullopt;
  // flock without LOCK_NB waits until the exclusive lock is held; O_NONBLOCK on the open does not
  // change that.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return FileLock(fd.release());
}

FileLock::~FileLock() {
  // Closing the descriptor releases the flock.
  if (fd_ >= 0) posix::closeFd(fd_);
}

}  // namespace qm::platform
