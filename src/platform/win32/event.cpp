#include "platform/event.h"

#include <utility>

#include "platform/win32/internal.h"

namespace qm::platform {

// A named kernel event of the desktop session. It lives while any program holds a handle, so a
// listener keeps it even after its creator went; a pulse (set, then reset at once) wakes every
// listener waiting at that moment.
std::optional<NamedEvent> NamedEvent::openOrCreate(std::string_view name, int* error) {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, win32::wide(name).c_str());
  if (event == nullptr) {
    if (error != nullptr) *error = static_cast<int>(::GetLastError());
    return std::nullopt;
  }
  NamedEvent out;
  out.path_ = std::string(name);
  out.fd_ = win32::handleToInt(event);
  return out;
}

std::optional<NamedEvent> NamedEvent::open(std::string_view name) {
  HANDLE event = ::OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, win32::wide(name).c_str());
  if (event == nullptr) return std::nullopt;
  NamedEvent out;
  out.path_ = std::string(name);
  out.fd_ = win32::handleToInt(event);
  return out;
}

NamedEvent::NamedEvent(NamedEvent&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

NamedEvent::~NamedEvent() { remove(); }

bool NamedEvent::pulse() {
  if (fd_ == -1) return false;
  HANDLE event = win32::intToHandle(fd_);
  if (!::SetEvent(event)) return false;
  ::ResetEvent(event);
  return true;
}

bool NamedEvent::wait(int timeoutMs) {
  if (fd_ == -1) {
    if (timeoutMs > 0) ::Sleep(static_cast<DWORD>(timeoutMs));
    return false;
  }
  DWORD wait = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  return ::WaitForSingleObject(win32::intToHandle(fd_), wait) == WAIT_OBJECT_0;
}

// Gives up this handle; the system removes the event with its last handle.
void NamedEvent::remove() {
  if (fd_ == -1) return;
  ::CloseHandle(win32::intToHandle(std::exchange(fd_, -1)));
}

}  // namespace qm::platform
