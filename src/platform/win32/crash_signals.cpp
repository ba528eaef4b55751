// The process's unhandled-exception filter (SetUnhandledExceptionFilter, taken from kernel32 in
// the system folder). The filter hands the crash to the hook once and lets the system go on, so
// the process ends with the exception's code.
#include "platform/crash_signals.h"

#include "platform/win32/internal.h"

#include <atomic>

#include "platform/paths.h"

namespace qm::platform {

namespace {

CrashHook gHook = nullptr;
std::atomic<bool> gEntered{false};

LONG WINAPI topLevelFilter(EXCEPTION_POINTERS* pointers) {
  // One crash is handled; a second thread's, or one inside the hook, ends the process as usual.
  if (gEntered.exchange(true) || gHook == nullptr || pointers == nullptr) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  CrashSignal crash;
  crash.signal = record != nullptr ? static_cast<int>(record->ExceptionCode) : 0;
  crash.code = record != nullptr && record->NumberParameters > 0
                   ? static_cast<int>(record->ExceptionInformation[0])
                   : 0;
  crash.address = record != nullptr && record->NumberParameters > 1
                      ? static_cast<std::uint64_t>(record->ExceptionInformation[1])
                      : reinterpret_cast<std::uint64_t>(record ? record->ExceptionAddress : 0);
  crash.processId = static_cast<int>(::GetCurrentProcessId());
  crash.threadId = static_cast<int>(::GetCurrentThreadId());
  crash.signalInfo = reinterpret_cast<std::uint64_t>(pointers);
  crash.context = reinterpret_cast<std::uint64_t>(pointers->ContextRecord);
  gHook(crash);
  return EXCEPTION_CONTINUE_SEARCH;
}

// The exception codes that end a process, in the order of the signals they stand for.
constexpr DWORD kCrashCodes[kCrashSignalCount] = {
    EXCEPTION_ACCESS_VIOLATION, EXCEPTION_IN_PAGE_ERROR,   EXCEPTION_INT_DIVIDE_BY_ZERO,
    EXCEPTION_ILLEGAL_INSTRUCTION, 0x40000015 /* abort */, EXCEPTION_BREAKPOINT,
    EXCEPTION_PRIV_INSTRUCTION};

}  // namespace

int crashSignalNumber(int index) {
  return index >= 0 && index < kCrashSignalCount ? static_cast<int>(kCrashCodes[index]) : 0;
}

int installCrashSignals(CrashHook hook, const char** failedCall) {
  auto fail = [failedCall](const char* call, DWORD error) {
    if (failedCall != nullptr) *failedCall = call;
    return error != 0 ? static_cast<int>(error) : 1;
  };
  std::string kernel32 = win32::joinPath(systemFolder(), "kernel32.dll");
  HMODULE module = ::LoadLibraryExW(win32::wide(kernel32).c_str(), nullptr,
                                    LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) return fail("LoadLibraryExW", ::GetLastError());
  using SetFilter = LPTOP_LEVEL_EXCEPTION_FILTER(WINAPI*)(LPTOP_LEVEL_EXCEPTION_FILTER);
  auto setFilter = reinterpret_cast<SetFilter>(
      reinterpret_cast<void*>(::GetProcAddress(module, "SetUnhandledExceptionFilter")));
  if (setFilter == nullptr) return fail("SetUnhandledExceptionFilter", ::GetLastError());
  gHook = hook;
  setFilter(topLevelFilter);
  // No fault dialog: the process ends at once, so that its keeper can start it again.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  return 0;
}

// The helper is this program again, started with `argv` (its first entry is a name, not a path),
// with a pipe for standard input that gets one byte once it may start.
bool runCrashHelper(const char* const* argv, int timeoutMs) {
  wchar_t program[MAX_PATH];
  DWORD got = ::GetModuleFileNameW(nullptr, program, MAX_PATH);
  if (got == 0 || got >= MAX_PATH || argv == nullptr || argv[0] == nullptr) return false;
  std::wstring line = L"\"" + std::wstring(program, got) + L"\"";
  for (const char* const* argument = argv + 1; *argument != nullptr; ++argument) {
    line += L" \"" + win32::wide(*argument) + L"\"";
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return false;
  win32::UniqueHandle input(readEnd);
  win32::UniqueHandle go(writeEnd);
  ::SetHandleInformation(go.get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.get();
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process)) {
    return false;
  }
  win32::UniqueHandle helper(process.hProcess);
  ::CloseHandle(process.hThread);
  input.reset();
  DWORD wrote = 0;
  const char byte = 1;
  ::WriteFile(go.get(), &byte, 1, &wrote, nullptr);
  go.reset();
  DWORD wait = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  if (::WaitForSingleObject(helper.get(), wait) != WAIT_OBJECT_0) {
    ::TerminateProcess(helper.get(), 1);
    return false;
  }
  DWORD code = 1;
  return ::GetExitCodeProcess(helper.get(), &code) && code == 0;
}

int crashHelperProgramError() {
  wchar_t program[MAX_PATH];
  DWORD got = ::GetModuleFileNameW(nullptr, program, MAX_PATH);
  if (got == 0) return static_cast<int>(::GetLastError());
  return got >= MAX_PATH ? ERROR_INSUFFICIENT_BUFFER : 0;
}

bool waitCrashHelperGo() {
  char byte = 0;
  DWORD got = 0;
  return ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got == 1;
}

}  // namespace qm::platform
