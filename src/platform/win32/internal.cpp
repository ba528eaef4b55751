#include "platform/win32/internal.h"

#include <sddl.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace qm::platform::win32 {

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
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
  if (size <= 1) return std::nullopt;
  std::wstring value(size, L'\0');
  DWORD got = ::GetEnvironmentVariableW(key.c_str(), value.data(), size);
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
  return static_cast<std::uint32_t>(std::strtoul(sid.c_str() + dash + 1, nullptr, 10));
}

std::string joinPath(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out = folder;
  if (out.back() != '\\' && out.back() != '/') out += '\\';
  out += name;
  return out;
}

}  // namespace qm::platform::win32
