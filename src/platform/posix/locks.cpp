#include "platform/locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/clock.h"
#include "platform/posix/internal.h"

namespace qm::platform {

namespace {

constexpr int kPollMs = 10;

bool tryFlock(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

namespace posix {

bool stillLinked(int fd, const std::string& path) {
  struct stat held;
  struct stat named;
  return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool removeIfUnheld(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid() || !tryFlock(fd.get()) || !stillLinked(fd.get(), path)) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace posix

std::optional<NamedLock> NamedLock::acquire(std::string_view name, int waitMs,
                                            LockFailure* failure) {
  auto failed = [failure](LockFailure why) -> std::optional<NamedLock> {
    if (failure != nullptr) *failure = why;
    return std::nullopt;
  };
  std::string folder = posix::runtimeSubfolder("locks");
  if (folder.empty()) return failed(LockFailure::kUnavailable);
  std::string path = folder + "/" + posix::safeFileName(name);
  const long long deadline = monotonicMs() + std::max(waitMs, 0);
  for (int remade = 0;;) {
    // Each acquire opens its own description, so two holders in one process exclude each other
    // too.
    posix::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    // The locks folder went (the end of a set swept it): made again.
    if (!fd.valid() && errno == ENOENT && ++remade < 3 &&
        !posix::runtimeSubfolder("locks").empty()) {
      continue;
    }
    if (!fd.valid()) return failed(LockFailure::kUnavailable);
    while (!tryFlock(fd.get())) {
      if (errno != EWOULDBLOCK) return failed(LockFailure::kUnavailable);
      long long left = deadline - monotonicMs();
      if (left <= 0) return failed(LockFailure::kHeld);
      sleepMs(static_cast<int>(std::min<long long>(left, kPollMs)));
    }
    // The end of a set removes lock files no one holds: one removed before we locked it is no
    // longer the lock of that name, and the name's file is opened again.
    if (posix::stillLinked(fd.get(), path)) return NamedLock(fd.release());
  }
}

NamedLock::NamedLock(NamedLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

NamedLock& NamedLock::operator=(NamedLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

NamedLock::~NamedLock() {
  release();
}

void NamedLock::release() {
  // The file stays for those who wait on it; the end of the set sweeps it (see stillLinked).
  posix::closeFd(std::exchange(fd_, -1));
}

std::optional<NamedLockPlace> NamedLockPlace::prepare(std::string_view name) {
  std::string folder = posix::runtimeSubfolder("locks");
  if (folder.empty()) return std::nullopt;
  return NamedLockPlace(folder + "/" + posix::safeFileName(name));
}

NamedLockPlace::NamedLockPlace(NamedLockPlace&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

NamedLockPlace& NamedLockPlace::operator=(NamedLockPlace&& other) noexcept {
  if (this != &other) {
    posix::closeFd(std::exchange(fd_, std::exchange(other.fd_, -1)));
    path_ = std::move(other.path_);
  }
  return *this;
}

NamedLockPlace::~NamedLockPlace() {
  posix::closeFd(std::exchange(fd_, -1));
}

int NamedLockPlace::openFile() const {
  // Not made here: a holder always holds the file its name names, so without a file there is
  // no holder, and a poller must not bring back what the end of a set swept.
  int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    // The locks folder went (a cleaned runtime folder): made again, checked as on first use.
    posix::runtimeSubfolder("locks");
    errno = ENOENT;
  }
  return fd;
}

LockProbe NamedLockPlace::probe() {
  // A kept file that is no longer linked is not the lock others open by name any more.
  struct stat status;
  if (fd_ >= 0 && (::fstat(fd_, &status) != 0 || status.st_nlink == 0)) {
    posix::closeFd(std::exchange(fd_, -1));
  }
  if (fd_ < 0) fd_ = openFile();
  if (fd_ < 0) return errno == ENOENT ? LockProbe::kFree : LockProbe::kUnavailable;
  if (!tryFlock(fd_)) return errno == EWOULDBLOCK ? LockProbe::kHeld : LockProbe::kUnavailable;
  ::flock(fd_, LOCK_UN);
  return LockProbe::kFree;
}

std::unique_ptr<MachineLock> MachineLock::open(std::string_view name) {
  constexpr std::string_view kGlobal = "Global\\";
  if (name.starts_with(kGlobal)) name.remove_prefix(kGlobal.size());
  // Per user: a file everyone could lock would let any user stall every other user's logging.
  std::string folder = posix::runtimeSubfolder("locks");
  if (folder.empty()) return nullptr;
  std::string path = folder + "/" + posix::safeFileName(name) + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  return std::unique_ptr<MachineLock>(new MachineLock(fd, path));
}

MachineLock::~MachineLock() {
  posix::closeFd(fd_);
}

void MachineLock::lock() {
  // flock does not exclude threads sharing this descriptor; the mutex does.
  threads_.lock();
  for (;;) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (posix::stillLinked(fd_, path_)) return;
    // Swept while we held it open without locking: the lock of that name is a new file now.
    ::flock(fd_, LOCK_UN);
    posix::runtimeSubfolder("locks");
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      // Nothing to lock: the lines go unserialised rather than not at all.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
      return;
    }
    posix::closeFd(std::exchange(fd_, fd));
  }
}

void MachineLock::unlock() {
  ::flock(fd_, LOCK_UN);
  threads_.unlock();
}

}  // namespace qm::platform
