/*
 * Shared Windows helpers: UTF-8/UTF-16 conversion, environment reads, and the account SIDs of this
 * and other processes. They also check that a file object is owned by this user and not writable
 * by outsiders, build a descriptor for new private files, join paths and write buffers whole.
 * currentUserSid is computed once and reused by the owner and ACL checks, which compare SID
 * strings rather than binary SIDs.
 */
#include "platform/win32/internal.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace qm::platform::win32 {

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  // The size is probed first. Without MB_ERR_INVALID_CHARS, malformed UTF-8 becomes replacement
  // characters instead of failing.
  int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

std::optional<std::string> envValue(const char* name) {
  std::wstring key = wide(name);
  DWORD size = ::GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  // The size counts the terminator, so 1 or less means the variable is unset or empty; both give
  // nullopt.
  if (size <= 1) return std::nullopt;
  std::wstring value(size, L'\0');
  DWORD got = ::GetEnvironmentVariableW(key.c_str(), value.data(), size);
  // A value that grew between the two calls makes got reach size, and it is refused.
  if (got == 0 || got >= size) return std::nullopt;
  value.resize(got);
  return narrow(value);
}

namespace {

std::string tokenUserSid(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<std::uint8_t> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return {};
  std::string out = narrow(text);
  ::LocalFree(text);
  return out;
}

}  // namespace

std::string currentUserSid() {
  // Computed on first use and kept for the life of the process.
  static const std::string sid = tokenUserSid(::GetCurrentProcess());
  return sid;
}

std::string processUserSid(DWORD pid) {
  if (pid == ::GetCurrentProcessId()) return currentUserSid();
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return {};
  return tokenUserSid(process.get());
}

std::uint32_t sidRid(const std::string& sid) {
  std::size_t dash = sid.rfind('-');
  if (dash == std::string::npos) return 0;
  // The number after the last dash, so "A-B-42" gives 42; a SID with no dash, or no digits after
  // it, gives 0.
  return static_cast<std::uint32_t>(std::strtoul(sid.c_str() + dash + 1, nullptr, 10));
}

namespace {

// Accounts that may always reach a user's files: the user, the system, the administrators.
bool trustedSid(PSID sid) {
  static const std::string me = win32::currentUserSid();
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return false;
  std::string name = win32::narrow(text);
  ::LocalFree(text);
  // The comparison is by SID text, against this user and three fixed SIDs.
  return name == me || name == "S-1-5-18" || name == "S-1-5-32-544" || name == "S-1-3-0";
}

// Rights that count as writing: an allow entry holding any of them for an untrusted SID is a
// fault.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                     FILE_WRITE_ATTRIBUTES | WRITE_DAC | WRITE_OWNER | DELETE |
                                     GENERIC_WRITE | GENERIC_ALL;
constexpr ACCESS_MASK kReadRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;

}  // namespace

// The owner must be this user; no one outside the trusted accounts may write (or, for a secret,
// read) it.
PrivateFileFault securityFault(HANDLE object, bool secret) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(object, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return PrivateFileFault::kUnreadable;
  }
  PrivateFileFault fault = PrivateFileFault::kNone;
  LPWSTR ownerText = nullptr;
  std::string ownerName;
  if (owner != nullptr && ::ConvertSidToStringSidW(owner, &ownerText)) {
    ownerName = win32::narrow(ownerText);
    ::LocalFree(ownerText);
  }
  // An owner that cannot be read or converted counts as not owned, and this is checked before any
  // ACL entry.
  if (ownerName.empty() || ownerName != win32::currentUserSid()) {
    fault = PrivateFileFault::kNotOwned;
  } else if (dacl == nullptr) {
    fault = PrivateFileFault::kOpenToOthers;  // no DACL: everyone may do anything
  } else {
    const ACCESS_MASK refused = kWriteRights | (secret ? kReadRights : 0);
    for (DWORD i = 0; i < dacl->AceCount && fault == PrivateFileFault::kNone; ++i) {
      void* entry = nullptr;
      if (!::GetAce(dacl, i, &entry)) continue;
      const auto* header = static_cast<const ACE_HEADER*>(entry);
      // Only allow entries that apply to the object itself are weighed; deny and inherit-only
      // entries are skipped, and the loop stops at the first fault.
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
        continue;
      }
      const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
      PSID sid = const_cast<DWORD*>(&allowed->SidStart);
      if ((allowed->Mask & refused) != 0 && !trustedSid(sid)) {
        fault = PrivateFileFault::kOpenToOthers;
      }
    }
  }
  ::LocalFree(descriptor);
  return fault;
}

bool ownedByThisUser(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  LPWSTR text = nullptr;
  bool mine = false;
  if (owner != nullptr && ::ConvertSidToStringSidW(owner, &text)) {
    mine = narrow(text) == currentUserSid();
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return mine;
}

PrivateDescriptor::PrivateDescriptor() {
  // A protected DACL (P) in SDDL that gives full access (FA), inherited by files and folders, to
  // this user and to SY, with no other entries.
  std::wstring sddl = L"D:P(A;OICI;FA;;;" + wide(currentUserSid()) + L")(A;OICI;FA;;;SY)";
  // lpSecurityDescriptor is set only when the conversion succeeds.
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                             &descriptor_, nullptr)) {
    attributes_.lpSecurityDescriptor = descriptor_;
  }
}

PrivateDescriptor::~PrivateDescriptor() { ::LocalFree(descriptor_); }

std::string joinPath(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out = folder;
  // A separator is added only when one is missing: "C:\a" and "b" give "C:\a\b", while "C:\" and
  // "b" give "C:\b".
  if (out.back() != '\\' && out.back() != '/') out += '\\';
  out += name;
  return out;
}

bool writeAll(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    // Chunks of at most 2^30 bytes keep the count within a DWORD; a write of zero bytes fails the
    // call rather than looping forever.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace qm::platform::win32
