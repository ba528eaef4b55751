/*
 * Reports the running Windows release and machine architecture, and chooses the language for
 * messages. systemInfo takes the version from RtlGetVersion and maps the native processor
 * architecture to names such as x86_64, giving nothing when the version cannot be read.
 * messagesLocale takes the first set environment variable and otherwise the user's default locale
 * name.
 */
#include "platform/system_info.h"

#include "platform/win32/internal.h"

namespace qm::platform {

namespace {

using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);

// RtlGetVersion tells the true version whatever the program's manifest says.
std::optional<OSVERSIONINFOW> systemVersion() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return std::nullopt;
  auto get = reinterpret_cast<RtlGetVersionFunction>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  // A nonzero status from RtlGetVersion counts as failure.
  if (get == nullptr || get(&version) != 0) return std::nullopt;
  return version;
}

const char* machineName(WORD architecture) {
  switch (architecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return "x86_64";
    case PROCESSOR_ARCHITECTURE_INTEL: return "i686";
    case PROCESSOR_ARCHITECTURE_ARM64: return "aarch64";
    case PROCESSOR_ARCHITECTURE_ARM: return "arm";
    default: return "unknown";
  }
}

}  // namespace

std::optional<SystemInfo> systemInfo() {
  std::optional<OSVERSIONINFOW> version = systemVersion();
  if (!version) return std::nullopt;
  SYSTEM_INFO system{};
  ::GetNativeSystemInfo(&system);
  SystemInfo info;
  info.name = "Windows";
  // For example, major 10, minor 0 and build 22631 give the release "10.0.22631".
  info.release = std::to_string(version->dwMajorVersion) + "." +
                 std::to_string(version->dwMinorVersion) + "." +
                 std::to_string(version->dwBuildNumber);
  info.machine = machineName(system.wProcessorArchitecture);
  return info;
}

// The gettext variables where a user set them, else the user's own UI language ("zh-TW" as
// "zh_TW").
std::string messagesLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = win32::envValue(name)) return *value;
  }
  wchar_t buffer[LOCALE_NAME_MAX_LENGTH] = {};
  int got = ::GetUserDefaultLocaleName(buffer, LOCALE_NAME_MAX_LENGTH);
  // The count includes the terminating null, so 1 means an empty name and 0 means failure; both
  // fall back to "C".
  if (got <= 1) return "C";
  // The terminating null is dropped, then "en-US" becomes "en_US".
  std::string locale = win32::narrow(std::wstring_view(buffer, static_cast<std::size_t>(got - 1)));
  for (char& c : locale) {
    if (c == '-') c = '_';
  }
  return locale;
}

}  // namespace qm::platform
