/*
 * Starts child processes and keeps each one's process handle in a process-wide table keyed by pid,
 * so a ChildProcess holds only its pid and looks the handle up on every call. start builds a
 * quoted command line and a merged environment block, gives the child NUL as input and NUL or an
 * appended file as output and error, then records the handle. wait caches the exit code once it
 * has been read. The destructor kills a child that is still running, waits for it, and closes and
 * drops its handle.
 */
#include "platform/child_process.h"

#include "platform/win32/internal.h"

#include <cwctype>
#include <map>
#include <mutex>
#include <utility>

#include "platform/process.h"

namespace qm::platform {

namespace {

using win32::wide;

// The process handles of our children, by id: holding one keeps the id from being reused.
struct Children {
  // Held around every read or change of the handle table.
  std::mutex guard;
  std::map<int, HANDLE> handles;
};

Children& children() {
  // Never deleted, so the table is still there for ChildProcess destructors that run during static
  // destruction.
  static Children* all = new Children;
  return *all;
}

HANDLE handleOf(int pid) {
  Children& c = children();
  std::lock_guard<std::mutex> lock(c.guard);
  auto it = c.handles.find(pid);
  return it == c.handles.end() ? nullptr : it->second;
}

// A command-line argument quoted so that the C runtime reads it back unchanged.
std::wstring quoted(const std::wstring& argument) {
  // An argument with no space, tab or quote passes as it is; an empty one is still quoted so that
  // it stays an argument.
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes matter only before a quote: there they are doubled, plus one more to escape it,
    // so a\"b becomes "a\\\"b"; elsewhere they pass unchanged.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// The current environment with `changes` ("NAME=value") replacing or extending it, as a block.
std::wstring environmentBlock(const std::vector<std::string>& changes) {
  auto upper = [](std::wstring name) {
    for (wchar_t& c : name) c = static_cast<wchar_t>(::towupper(c));
    return name;
  };
  // Upper-cased keys let a change replace a variable whatever its case, and the map yields the
  // block in key order.
  std::map<std::wstring, std::wstring> original;  // upper-case key -> "NAME=value"
  if (LPWCH block = ::GetEnvironmentStringsW()) {
    for (LPWCH entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
      std::wstring line(entry);
      // The search starts at 1 so that an entry whose name begins with '=' keeps that '=' in its
      // name.
      std::size_t equals = line.find(L'=', 1);
      if (equals != std::wstring::npos) original[upper(line.substr(0, equals))] = line;
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const std::string& change : changes) {
    std::wstring line = wide(change);
    std::size_t equals = line.find(L'=', 1);
    // A change with no '=' after its first character is ignored; it cannot remove a variable.
    if (equals != std::wstring::npos) original[upper(line.substr(0, equals))] = line;
  }
  std::wstring out;
  for (const auto& [key, line] : original) out += line + L'\0';
  // Each line ends with its own zero, and the block ends with one more.
  return out + L'\0';
}

}  // namespace

std::optional<ChildProcess> ChildProcess::start(const std::string& program,
                                                const std::vector<std::string>& arguments,
                                                const std::vector<std::string>& environment,
                                                const std::string& outputFile) {
  // A name with no slash or backslash is looked up with resolveProgram; an empty answer means the
  // start fails.
  std::string path = program.find_first_of("\\/") == std::string::npos ? resolveProgram(program)
                                                                        : program;
  if (path.empty()) return std::nullopt;
  std::wstring line = quoted(wide(path));
  for (const std::string& argument : arguments) line += L" " + quoted(wide(argument));
  std::wstring block = environmentBlock(environment);

  // The handles must be inheritable for CreateProcessW (inherit TRUE) to pass them; the parent's
  // copies close when start returns.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  win32::UniqueHandle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          &inherit, OPEN_EXISTING, 0, nullptr));
  win32::UniqueHandle output;
  if (!outputFile.empty()) {
    // OPEN_ALWAYS creates the file when it is missing, and FILE_APPEND_DATA adds every write after
    // the existing content.
    output.reset(::CreateFileW(wide(outputFile).c_str(), FILE_APPEND_DATA,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  } else {
    output.reset(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr));
  }
  if (!input.valid() || !output.valid()) return std::nullopt;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.get();
  startup.hStdOutput = output.get();
  startup.hStdError = output.get();
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(wide(path).c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(), nullptr,
                        &startup, &process)) {
    return std::nullopt;
  }
  ::CloseHandle(process.hThread);
  int pid = static_cast<int>(process.dwProcessId);
  {
    Children& c = children();
    std::lock_guard<std::mutex> lock(c.guard);
    // The handle stays here until the destructor closes it, which keeps the pid from being reused
    // meanwhile.
    c.handles[pid] = process.hProcess;
  }
  return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Ends and releases any child this object held before taking over the other one.
    this->~ChildProcess();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ == -1) return;
  if (running()) {
    kill();
    // Blocks until the killed process has really ended.
    wait(-1);
  }
  Children& c = children();
  std::lock_guard<std::mutex> lock(c.guard);
  auto it = c.handles.find(pid_);
  if (it != c.handles.end()) {
    ::CloseHandle(it->second);
    c.handles.erase(it);
  }
  pid_ = -1;
}

// A program without a console is asked to end the way the desktop asks: WM_CLOSE to its windows.
bool ChildProcess::requestStop() {
  if (!running()) return false;
  DWORD pid = static_cast<DWORD>(pid_);
  ::EnumWindows(
      [](HWND window, LPARAM wanted) -> BOOL {
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        if (owner == static_cast<DWORD>(wanted)) ::PostMessageW(window, WM_CLOSE, 0, 0);
        // TRUE keeps the enumeration going, so every top-level window of the child gets WM_CLOSE;
        // the result says only that the requests were posted.
        return TRUE;
      },
      static_cast<LPARAM>(pid));
  return true;
}

void ChildProcess::kill() {
  // Does nothing when the pid has no handle in the table.
  if (HANDLE process = handleOf(pid_)) ::TerminateProcess(process, 9);
}

std::optional<int> ChildProcess::wait(int timeoutMs) {
  if (status_) return status_;
  HANDLE process = handleOf(pid_);
  if (process == nullptr) return std::nullopt;
  DWORD waitMs = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  // A time-out and a failed wait both give nullopt, the same answer as a child still running.
  if (::WaitForSingleObject(process, waitMs) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return std::nullopt;
  status_ = static_cast<int>(code);
  return status_;
}

// True until an exit code has been read.
bool ChildProcess::running() { return !wait(0).has_value(); }

}  // namespace qm::platform
