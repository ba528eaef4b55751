// Files only this user may have written: the server's key and the certificates beside it. A file
// someone else could have made or changed is never used, whatever it holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::platform {

enum class PrivateFileFault {
  kNone,
  kMissing,       // no entry of that name
  kLink,          // a symbolic link, whatever it points to
  kNotRegular,    // a folder, a FIFO, a device...
  kNotOwned,      // owned by another account
  kOpenToOthers,  // group or others may read (secret) or write (any) it
  kUnreadable,    // could not be opened or read
};

// What a fault means, for a log line: "missing", "a link", "owned by another user"...
const char* faultText(PrivateFileFault fault);

// Reads a whole file that is this user's alone. `secret`: no permission at all for group and
// others (a key); otherwise only no write permission for them (a certificate). Never opened
// through a link; the checks are made on the opened file. `out` receives the bytes (read into
// one buffer sized once, so the caller can wipe every copy).
PrivateFileFault readPrivateFile(const std::string& path, bool secret, std::string& out);

// The same test for a folder: this user's, not a link, not writable by group or others.
PrivateFileFault checkPrivateFolder(const std::string& path);

// Whether folders may be made at `path`: its nearest existing ancestor is a real folder (not a
// link) of this user's or of root's, that no one else may write. So root never makes anything in
// another account's home, and nobody builds in a place someone else may change.
PrivateFileFault checkPlaceToMake(const std::string& path);

// Creates a new file (never an existing one, never through a link) with `mode` and the bytes.
bool writeNewFile(const std::string& path, std::string_view bytes, unsigned mode);

// A new empty folder "<prefix>XXXXXX" (0700); "" when it cannot be made.
std::string makeTemporaryFolder(const std::string& prefix);

// Renames `from` to `to` only when `to` does not exist; false when it does or on failure.
bool renameIfAbsent(const std::string& from, const std::string& to);

// An exclusive lock on a file (created 0600 when missing, never through a link), held until
// destruction; other processes and other opens in this one wait for it. Movable.
class FileLock {
 public:
  // Waits as long as another holder keeps it; nullopt when the file cannot be opened.
  static std::optional<FileLock> acquire(const std::string& path);
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qm::platform
