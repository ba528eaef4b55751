// Named locks: per-user named mutexes (flock on a file in <runtime folder>/locks) and the log
// lock. The death of a holder releases its locks. Unlike a Windows mutex a
// named lock is not recursive: a second acquire of a held name fails, in this process too.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qm::platform {

// Why a named lock was not taken: only kHeld means another holder is there.
enum class LockFailure { kHeld, kUnavailable };

// A held per-user named lock. Movable; releasing (destruction) frees it.
class NamedLock {
 public:
  // Tries to take the lock called `name` (any text; separators are made safe), polling until
  // `waitMs` has passed (0: one attempt). nullopt when it stays held by someone else (kHeld) or
  // cannot be made at all, for want of a runtime folder or its file (kUnavailable); `failure`
  // says which.
  static std::optional<NamedLock> acquire(std::string_view name, int waitMs,
                                          LockFailure* failure = nullptr);

  NamedLock(NamedLock&& other) noexcept;
  NamedLock& operator=(NamedLock&& other) noexcept;
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;
  ~NamedLock();

  void release();

 private:
  friend class NamedLockPlace;
  explicit NamedLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// What a poller's try found.
enum class LockProbe { kFree, kHeld, kUnavailable };

// A named lock's file, worked out once and kept open, for a lock a poller tries again and again:
// a try is then a status check of the open file and a lock attempt, with no path lookup and no
// allocation. A file that was removed or replaced since is opened again by name first. Move-only.
class NamedLockPlace {
 public:
  // nullopt when there is no runtime folder for locks.
  static std::optional<NamedLockPlace> prepare(std::string_view name);

  NamedLockPlace(NamedLockPlace&& other) noexcept;
  NamedLockPlace& operator=(NamedLockPlace&& other) noexcept;
  NamedLockPlace(const NamedLockPlace&) = delete;
  NamedLockPlace& operator=(const NamedLockPlace&) = delete;
  ~NamedLockPlace();

  // Whether someone else holds the lock now. A free lock is taken and let go at once, as a
  // one-attempt acquire and release would; a lock without a file is free (no one can hold it);
  // kUnavailable when its file cannot be opened.
  LockProbe probe();

 private:
  explicit NamedLockPlace(std::string path) : path_(std::move(path)) {}
  int openFile() const;
  std::string path_;
  int fd_ = -1;
};

// The lock "Global\ZDLog", machine-wide on Windows and per user here (log files are per user):
// an in-process mutex plus flock on <runtime folder>/locks/ZDLog.lock (0600). lock() waits
// without limit.
class MachineLock {
 public:
  // Opens (creating when missing) the lock file; nullptr when it cannot be opened.
  static std::unique_ptr<MachineLock> open(std::string_view name);
  ~MachineLock();
  void lock();
  void unlock();

 private:
  MachineLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
  std::mutex threads_;
};

}  // namespace qm::platform
