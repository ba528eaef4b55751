/*
 * Owns a loaded Windows module. open loads it, symbol looks up exports, and close or the
 * destructor frees it once. Failures are reported as "error <code>: <system text>", built by
 * systemErrorText from FormatMessage.
 */
#include "platform/dynlib.h"

#include <utility>

#include "platform/win32/internal.h"

namespace qm::platform {

namespace {

std::string systemErrorText(DWORD code) {
  wchar_t* text = nullptr;
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  // FormatMessage allocates the buffer itself, and it is released with LocalFree; a code without a
  // message leaves the text empty and only "error <code>" is returned.
  std::string out = length > 0 ? win32::narrow(std::wstring_view(text, length)) : std::string();
  ::LocalFree(text);
  // System messages end in a line break, which is trimmed so the text fits after "error <code>: "
  // on one line.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  return "error " + std::to_string(code) + (out.empty() ? "" : ": " + out);
}

}  // namespace

// A copy under another path is a separate module with its own state, as the session table needs.
std::optional<DynamicLibrary> DynamicLibrary::open(const std::string& path, std::string* error) {
  // For a full path, LOAD_WITH_ALTERED_SEARCH_PATH searches that module's own folder first for its
  // dependencies.
  HMODULE module = ::LoadLibraryExW(win32::wide(path).c_str(), nullptr,
                                    LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    if (error != nullptr) *error = systemErrorText(::GetLastError());
    return std::nullopt;
  }
  return DynamicLibrary(module);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    // The current module is freed before the other's is taken, so it does not leak.
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() { close(); }

void* DynamicLibrary::symbol(const char* name) const {
  if (handle_ == nullptr || name == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

bool DynamicLibrary::close(std::string* error) {
  if (handle_ == nullptr) return true;
  // The handle is cleared before FreeLibrary, so a failed free is not tried again by the
  // destructor.
  HMODULE module = static_cast<HMODULE>(std::exchange(handle_, nullptr));
  if (::FreeLibrary(module)) return true;
  if (error != nullptr) *error = systemErrorText(::GetLastError());
  return false;
}

}  // namespace qm::platform
