/*
 * Whole reads and writes on descriptors, and the atomic file replacement built on them.
 * replaceFile writes to a randomly named file beside the target, syncs it, and renames it over the
 * target.
 */
#include "platform/posix/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix/internal.h"
#include "platform/random.h"

namespace qm::platform::posix {

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t done = ::write(fd, bytes.data(), bytes.size());
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write of 0 bytes for a non-empty buffer would loop forever; EIO gives callers a cause in
    // errno.
    if (done == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(done));
  }
  return true;
}

std::optional<std::string> readAll(int fd, std::size_t limit) {
  std::string out;
  char buffer[4096];
  while (out.size() < limit) {
    // want never exceeds the room left, so the result never passes limit; with limit 5000 the
    // reads ask for 4096, then at most 904.
    const std::size_t want = std::min(sizeof buffer, limit - out.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

std::string randomSuffix() {
  static constexpr char kHex[] = "0123456789abcdef";
  // Six random bytes give a 12-character hex suffix.
  unsigned char bytes[6] = {};
  randomBytes(bytes, sizeof bytes);
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

}  // namespace

int replaceFile(const std::string& path, std::string_view bytes, std::optional<mode_t> mode) {
  if (path.empty() || path.back() == '/') return EINVAL;
  std::string temporary;
  UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
    temporary = path + ".tmp-" + randomSuffix();
    // Exclusive and without following links: a name planted in the folder is never written.
    fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode.value_or(0666)));
    // Only a name clash retries, up to 8 times; any other open error is returned at once.
    if (!fd.valid() && errno != EEXIST) return errno;
  }
  if (!fd.valid()) return EEXIST;
  // fchmod sets the exact mode, because the mode given to open is reduced by the umask; fsync runs
  // before rename so the new name never points at unsynced data.
  bool done = (!mode || ::fchmod(fd.get(), *mode) == 0) && writeAll(fd.get(), bytes) &&
              ::fsync(fd.get()) == 0;
  // errno is taken before close, which could overwrite it.
  int error = done ? 0 : errno;
  if (::close(fd.release()) != 0 && done) {
    done = false;
    error = errno;
  }
  if (done && ::rename(temporary.c_str(), path.c_str()) != 0) {
    done = false;
    error = errno;
  }
  // On any failure the temporary file is removed and the file at path is left as it was.
  if (!done) ::unlink(temporary.c_str());
  // A failure with no errno recorded is reported as EIO rather than 0.
  return done ? 0 : (error != 0 ? error : EIO);
}

}  // namespace qm::platform::posix
