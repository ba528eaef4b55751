#include "platform/locks.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "platform/clock.h"
#include "platform/win32/internal.h"

namespace qm::platform {

namespace {

using win32::handleToInt;
using win32::intToHandle;
using win32::UniqueHandle;

constexpr int kPollMs = 10;

// A mutex name may hold no backslash after its namespace prefix.
std::wstring mutexName(std::string_view name) {
  std::string safe(name);
  std::replace(safe.begin(), safe.end(), '\\', '/');
  return win32::wide(safe);
}

// Everyone may open the locks (a null DACL), so an elevated and a plain program of the same user
// still meet on one name.
HANDLE createMutex(const std::wstring& name) {
  SECURITY_DESCRIPTOR descriptor;
  ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  return ::CreateMutexW(&attributes, FALSE, name.c_str());
}

// A Windows mutex may be entered again by its owner thread; a named lock may not. The names held
// in this process are kept here, with the handle that holds each.
struct HeldNames {
  std::mutex guard;
  std::set<std::wstring> names;
  std::map<int, std::wstring> byHandle;
};

HeldNames& held() {
  static HeldNames* names = new HeldNames;  // outlives every static holder
  return *names;
}

bool heldHere(const std::wstring& name) {
  HeldNames& h = held();
  std::lock_guard<std::mutex> lock(h.guard);
  return h.names.count(name) != 0;
}

// One wait on the mutex; the death of a holder (abandoned) hands the lock on.
bool tryEnter(HANDLE mutex, DWORD waitMs) {
  DWORD result = ::WaitForSingleObject(mutex, waitMs);
  return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

}  // namespace

std::optional<NamedLock> NamedLock::acquire(std::string_view name, int waitMs,
                                            LockFailure* failure) {
  auto failed = [failure](LockFailure why) -> std::optional<NamedLock> {
    if (failure != nullptr) *failure = why;
    return std::nullopt;
  };
  std::wstring key = mutexName(name);
  UniqueHandle mutex(createMutex(key));
  if (!mutex.valid()) return failed(LockFailure::kUnavailable);
  const long long deadline = monotonicMs() + std::max(waitMs, 0);
  for (;;) {
    if (!heldHere(key)) {
      long long left = deadline - monotonicMs();
      if (tryEnter(mutex.get(), 0)) {
        HeldNames& h = held();
        std::lock_guard<std::mutex> lock(h.guard);
        if (h.names.insert(key).second) {
          h.byHandle[handleToInt(mutex.get())] = key;
          return NamedLock(handleToInt(mutex.release()));
        }
        ::ReleaseMutex(mutex.get());  // another thread of ours took the name meanwhile
      } else if (left <= 0) {
        return failed(LockFailure::kHeld);
      }
    }
    long long left = deadline - monotonicMs();
    if (left <= 0) return failed(LockFailure::kHeld);
    sleepMs(static_cast<int>(std::min<long long>(left, kPollMs)));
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

NamedLock::~NamedLock() { release(); }

// A mutex belongs to the thread that took it: the release comes from that thread.
void NamedLock::release() {
  if (fd_ == -1) return;
  HANDLE mutex = intToHandle(std::exchange(fd_, -1));
  {
    HeldNames& h = held();
    std::lock_guard<std::mutex> lock(h.guard);
    auto it = h.byHandle.find(handleToInt(mutex));
    if (it != h.byHandle.end()) {
      h.names.erase(it->second);
      h.byHandle.erase(it);
    }
  }
  ::ReleaseMutex(mutex);
  ::CloseHandle(mutex);
}

std::optional<NamedLockPlace> NamedLockPlace::prepare(std::string_view name) {
  NamedLockPlace place{std::string(name)};
  HANDLE mutex = createMutex(mutexName(name));
  if (mutex == nullptr) return std::nullopt;
  place.fd_ = handleToInt(mutex);
  return place;
}

NamedLockPlace::NamedLockPlace(NamedLockPlace&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

NamedLockPlace& NamedLockPlace::operator=(NamedLockPlace&& other) noexcept {
  if (this != &other) {
    if (fd_ != -1) ::CloseHandle(intToHandle(fd_));
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

NamedLockPlace::~NamedLockPlace() {
  if (fd_ != -1) ::CloseHandle(intToHandle(fd_));
}

LockProbe NamedLockPlace::probe() {
  if (fd_ == -1) return LockProbe::kUnavailable;
  if (heldHere(mutexName(path_))) return LockProbe::kHeld;
  HANDLE mutex = intToHandle(fd_);
  if (!tryEnter(mutex, 0)) return LockProbe::kHeld;
  ::ReleaseMutex(mutex);
  return LockProbe::kFree;
}

std::unique_ptr<MachineLock> MachineLock::open(std::string_view name) {
  HANDLE mutex = createMutex(win32::wide(name));
  if (mutex == nullptr) return nullptr;
  return std::unique_ptr<MachineLock>(new MachineLock(handleToInt(mutex), std::string(name)));
}

MachineLock::~MachineLock() {
  if (fd_ != -1) ::CloseHandle(intToHandle(fd_));
}

void MachineLock::lock() {
  threads_.lock();
  tryEnter(intToHandle(fd_), INFINITE);
}

void MachineLock::unlock() {
  ::ReleaseMutex(intToHandle(fd_));
  threads_.unlock();
}

}  // namespace qm::platform
