// On Windows the system writes the dump itself (MiniDumpWriteDump, from the helper process, with
// the crashed process's own exception record); a process is not read piece by piece here, so a
// snapshot is never taken.
#include "platform/process_snapshot.h"

#include "platform/win32/internal.h"

#include <dbghelp.h>
#include <intrin.h>

#include "platform/paths.h"
#include "platform/private_files.h"

namespace qm::platform {

// Every call yields nullopt whatever the process id, so no snapshot is made here, and the members
// below answer with empty values.
std::optional<ProcessSnapshot> ProcessSnapshot::attach(int /*processId*/) { return std::nullopt; }

// The source keeps no process id after the move: its pid is set to -1 while its thread and pending
// containers move across.
ProcessSnapshot::ProcessSnapshot(ProcessSnapshot&& other) noexcept
    : pid_(other.pid_), threads_(std::move(other.threads_)), pending_(std::move(other.pending_)) {
  other.pid_ = -1;
}

ProcessSnapshot::~ProcessSnapshot() = default;

// Reads nothing whatever the address or length and always gives an empty vector.
std::vector<std::uint8_t> ProcessSnapshot::read(std::uint64_t, std::size_t) const { return {}; }

std::optional<CpuRegisters> ProcessSnapshot::signalContext(std::uint64_t) const {
  return std::nullopt;
}

std::pair<std::uint64_t, std::vector<std::uint8_t>> ProcessSnapshot::stack(std::uint64_t,
                                                                          std::size_t) const {
  return {};
}

std::vector<ProcessModule> ProcessSnapshot::modules() const { return {}; }

std::string ProcessSnapshot::procFile(const char*) const { return {}; }

// Native system info reports the machine's own processor count and level even to a 32-bit process
// on a 64-bit system.
SystemDescription describeSystem() {
  SystemDescription system;
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  system.processorCount = static_cast<int>(info.dwNumberOfProcessors);
  system.processorLevel = info.wProcessorLevel;
  system.processorRevision = info.wProcessorRevision;
  int registers[4] = {};
  // CPUID leaf 0 returns the vendor text in EBX, EDX, ECX order, which is why registers 1, 3 and 2
  // are stored in that sequence.
  __cpuid(registers, 0);
  system.vendorId = {static_cast<std::uint32_t>(registers[1]),
                     static_cast<std::uint32_t>(registers[3]),
                     static_cast<std::uint32_t>(registers[2])};
  // Leaf 1 gives the version signature in EAX and the feature flags in EDX.
  __cpuid(registers, 1);
  system.versionInformation = static_cast<std::uint32_t>(registers[0]);
  system.featureInformation = static_cast<std::uint32_t>(registers[3]);
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  // ntdll is mapped in every Windows process, so a handle lookup is enough and nothing is loaded;
  // RtlGetVersion gives the true version, for example 10, 0 and build 19045 become "Windows
  // 10.0.19045", and on any failure the version stays unset.
  auto get = reinterpret_cast<RtlGetVersion>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  if (get != nullptr && get(&version) == 0) {
    system.version = "Windows " + std::to_string(version.dwMajorVersion) + "." +
                     std::to_string(version.dwMinorVersion) + "." +
                     std::to_string(version.dwBuildNumber);
  }
  return system;
}

bool replacePrivateFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  ::DeleteFileW(win32::wide(path).c_str());
  return writeNewFile(path,
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                      0600);
}

bool writeSystemDump(int processId, int threadId, std::uint64_t exceptionPointers,
                     const std::string& path) {
  using WriteDump = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                  PMINIDUMP_EXCEPTION_INFORMATION, PMINIDUMP_USER_STREAM_INFORMATION,
                                  PMINIDUMP_CALLBACK_INFORMATION);
  // From the system folder only: a dbghelp.dll planted beside the program is never loaded.
  std::string library = win32::joinPath(systemFolder(), "dbghelp.dll");
  // The full system-folder path with the altered search path makes dbghelp's own dependencies
  // resolve from that folder too.
  HMODULE dbghelp = ::LoadLibraryExW(win32::wide(library).c_str(), nullptr,
                                     LOAD_WITH_ALTERED_SEARCH_PATH);
  if (dbghelp == nullptr) return false;
  auto write = reinterpret_cast<WriteDump>(
      reinterpret_cast<void*>(::GetProcAddress(dbghelp, "MiniDumpWriteDump")));
  bool written = false;
  // These rights let the dump read the process's memory and duplicate its handles for
  // MiniDumpWithHandleData; if either the export or the process is missing, nothing is written and
  // false is returned.
  win32::UniqueHandle process(
      ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE, FALSE,
                    static_cast<DWORD>(processId)));
  if (write != nullptr && process.valid()) {
    std::wstring name = win32::wide(path);
    ::DeleteFileW(name.c_str());  // whatever had the name goes, never followed
    win32::PrivateDescriptor owner;
    // With no sharing and CREATE_NEW, a file that reappears under the name after the delete makes
    // creation fail rather than be reused.
    win32::UniqueHandle file(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                           owner.get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                           nullptr));
    if (file.valid()) {
      MINIDUMP_EXCEPTION_INFORMATION exception{};
      exception.ThreadId = static_cast<DWORD>(threadId);
      // The value is an address inside the crashed process; zero means no exception information is
      // passed to the dump at all.
      exception.ExceptionPointers = reinterpret_cast<PEXCEPTION_POINTERS>(exceptionPointers);
      exception.ClientPointers = TRUE;  // the record lies in the crashed process
      written = write(process.get(), static_cast<DWORD>(processId), file.get(),
                      MiniDumpWithHandleData, exceptionPointers != 0 ? &exception : nullptr,
                      nullptr, nullptr) != 0;
      // The handle is closed before a failed dump is deleted, because a file opened with no
      // sharing cannot be deleted while it is still open.
      file.reset();
      if (!written) ::DeleteFileW(name.c_str());
    }
  }
  ::FreeLibrary(dbghelp);
  return written;
}

}  // namespace qm::platform
