// Helpers shared by the Windows implementation only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/private_files.h"

namespace qm::platform::win32 {

// The interfaces speak UTF-8; the system's wide calls take UTF-16.
std::wstring wide(std::string_view text);
std::string narrow(std::wstring_view text);

// Environment value as UTF-8; nullopt when unset or empty.
std::optional<std::string> envValue(const char* name);

// Kernel handles carry 32 significant bits on 64-bit Windows, so the interfaces that keep an
// int descriptor hold a handle as one.
inline int handleToInt(HANDLE handle) { return static_cast<int>(HandleToLong(handle)); }
inline HANDLE intToHandle(int value) { return LongToHandle(static_cast<long>(value)); }

// Owns a kernel handle (null and INVALID_HANDLE_VALUE both mean none).
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = handle_;
    handle_ = nullptr;
    return h;
  }
  void reset(HANDLE handle = nullptr) {
    if (valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The SID of this process's user as text ("S-1-5-21-..."); "" when it cannot be read.
std::string currentUserSid();

// The SID of the user that runs process `pid`; "" when it cannot be read (no access, gone).
std::string processUserSid(DWORD pid);

// The last part of the SID (the account's relative id), the nearest thing to a uid.
std::uint32_t sidRid(const std::string& sid);

// Whether the opened file or folder is this user's own and closed to writes (and, for a secret,
// reads) of every account but the user, the system and the administrators.
PrivateFileFault securityFault(HANDLE object, bool secret);

// Whether this user owns the opened file or folder.
bool ownedByThisUser(HANDLE object);

// A descriptor that lets only this user and the system in, and takes nothing from the folder.
struct PrivateDescriptor {
  PrivateDescriptor();
  ~PrivateDescriptor();
  PrivateDescriptor(const PrivateDescriptor&) = delete;
  PrivateDescriptor& operator=(const PrivateDescriptor&) = delete;
  // nullptr when the descriptor could not be made.
  SECURITY_ATTRIBUTES* get() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

// Writes all the bytes at the file's position; false on the first failed or empty write.
bool writeAll(HANDLE file, std::string_view bytes);

// Joins a folder and a name with one '\'.
std::string joinPath(const std::string& folder, std::string_view name);

}  // namespace qm::platform::win32
