/*
 * Starts, finds and ends processes on Windows. Matching by image name walks a Toolhelp snapshot
 * through eachProcess and compares with sameName; children are started hidden through
 * createHidden, either directly or through cmd /c. The command-line helpers split by the system's
 * own argument rules and join without any quoting.
 */
#include "platform/process.h"

#include "platform/win32/internal.h"

#include <shellapi.h>
#include <tlhelp32.h>

#include <cwctype>

#include "platform/paths.h"

namespace qm::platform {

namespace {

using win32::narrow;
using win32::UniqueHandle;
using win32::wide;

// Lengths are compared first; without exactCase the names are compared ordinally, ignoring case.
bool sameName(std::wstring_view a, std::wstring_view b, bool exactCase) {
  if (a.size() != b.size()) return false;
  if (exactCase) return a == b;
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Calls `visit` with every entry of a process snapshot (Toolhelp).
template <typename Visit>
bool eachProcess(Visit visit) {
  // False only when no snapshot could be taken; a snapshot with no entries still returns true.
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    visit(entry);
  }
  return true;
}

// The command line as CreateProcessW takes it (a writable buffer); through the shell, "cmd /c".
std::wstring commandLineOf(const std::string& command, bool throughShell) {
  return wide(throughShell ? "cmd /c " + command : command);
}

// A hidden process without a console window and without our handles. The program named without
// a folder is searched in this program's folder first, as the system's own search does.
bool createHidden(const std::string& command, bool throughShell, PROCESS_INFORMATION& process,
                  DWORD* error) {
  std::wstring line = commandLineOf(command, throughShell);
  // The startup info starts as a copy of this process's own, then cb is set; handles are not
  // inherited, CREATE_NO_WINDOW keeps a console program without a window, and the line is passed
  // writable because the call may change it.
  STARTUPINFOW startup{};
  ::GetStartupInfoW(&startup);
  startup.cb = sizeof startup;
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process)) {
    if (error != nullptr) *error = ::GetLastError();
    return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> splitCommandLine(std::string_view commandLine) {
  std::vector<std::string> out;
  std::wstring line = wide(commandLine);
  // An empty line would give the program's own name.
  if (line.find_first_not_of(L" \t") == std::wstring::npos) return out;
  int count = 0;
  LPWSTR* arguments = ::CommandLineToArgvW(line.c_str(), &count);
  if (arguments == nullptr) return out;
  for (int i = 0; i < count; ++i) out.push_back(narrow(arguments[i]));
  ::LocalFree(arguments);
  return out;
}

// Skips argv[0] and joins with single spaces without quoting, so {"p", "a b", "c"} gives "a b c",
// which splits back into three parts.
std::string joinArguments(int argc, const char* const* argv) {
  std::string out;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) out += ' ';
    out += argv[i];
  }
  return out;
}

std::string resolveProgram(std::string_view name) {
  std::wstring program = wide(name);
  std::wstring folder = wide(programFolder());
  std::wstring path = folder;
  if (auto value = win32::envValue("PATH")) path += L";" + wide(*value);
  wchar_t found[MAX_PATH];
  // This program's folder is searched before PATH, and ".exe" is added to a name without
  // extension; a result of MAX_PATH or more counts as not found.
  DWORD got = ::SearchPathW(path.c_str(), program.c_str(), L".exe", MAX_PATH, found, nullptr);
  if (got == 0 || got >= MAX_PATH) return {};
  return narrow(std::wstring_view(found, got));
}

int runAndWait(const std::string& command, bool throughShell) {
  PROCESS_INFORMATION process{};
  // A start failure returns 0, the same as a program that exited with 0.
  if (!createHidden(command, throughShell, process, nullptr)) return 0;
  UniqueHandle processHandle(process.hProcess);
  UniqueHandle thread(process.hThread);
  ::WaitForSingleObject(processHandle.get(), INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(processHandle.get(), &code)) return 0;
  return static_cast<int>(code);
}

int startDetached(const std::string& command, bool throughShell) {
  PROCESS_INFORMATION process{};
  DWORD error = 0;
  // Returns the system error code when the start fails, or 1 if none was recorded; both handles
  // are closed at once so the child runs on its own.
  if (!createHidden(command, throughShell, process, &error)) return error != 0 ? error : 1;
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return 0;
}

std::vector<int> findProcesses(std::string_view imageName, bool exactCase) {
  std::vector<int> out;
  std::wstring name = wide(imageName);
  const std::string& me = win32::currentUserSid();
  eachProcess([&](const PROCESSENTRY32W& entry) {
    // Only processes of this user count, compared by SID; when this user's SID cannot be read,
    // nothing matches. Process 0 is skipped.
    if (entry.th32ProcessID != 0 && sameName(entry.szExeFile, name, exactCase) &&
        !me.empty() && win32::processUserSid(entry.th32ProcessID) == me) {
      out.push_back(static_cast<int>(entry.th32ProcessID));
    }
  });
  return out;
}

// Any process of that image name counts, whoever runs it.
bool isProcessRunning(std::string_view imageName) {
  std::wstring name = wide(imageName);
  bool found = false;
  eachProcess([&](const PROCESSENTRY32W& entry) {
    if (entry.th32ProcessID != 0 && sameName(entry.szExeFile, name, false)) found = true;
  });
  return found;
}

int killProcesses(std::string_view imageName) {
  std::wstring name = wide(imageName);
  const DWORD self = ::GetCurrentProcessId();
  int killed = 0;
  eachProcess([&](const PROCESSENTRY32W& entry) {
    // The name must match in exact case and this process is skipped; each process that could be
    // opened and terminated, with exit code 9, is counted.
    if (entry.th32ProcessID == self || !sameName(entry.szExeFile, name, true)) return;
    UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID));
    if (process.valid() && ::TerminateProcess(process.get(), 9)) ++killed;
  });
  return killed;
}

std::uint32_t currentProcessId() { return ::GetCurrentProcessId(); }

std::uint32_t currentThreadId() { return ::GetCurrentThreadId(); }

void exitProcess(int code) { ::ExitProcess(static_cast<UINT>(code)); }

}  // namespace qm::platform
