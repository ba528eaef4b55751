// What a crash dump records about a stopped process: its threads' registers, its memory, its
// loaded modules and a few of its /proc files. Read from outside by a helper process that the
// crashed one allowed to trace it (crash_signals.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm::platform {

// The registers of one x86-64 thread, and its FXSAVE area (x87, MXCSR, XMM).
struct CpuRegisters {
  std::uint64_t rax = 0, rbx = 0, rcx = 0, rdx = 0, rsi = 0, rdi = 0, rbp = 0, rsp = 0;
  std::uint64_t r8 = 0, r9 = 0, r10 = 0, r11 = 0, r12 = 0, r13 = 0, r14 = 0, r15 = 0;
  std::uint64_t rip = 0, eflags = 0;
  std::uint16_t cs = 0, ds = 0, es = 0, fs = 0, gs = 0, ss = 0;
  bool hasFloatingPoint = false;
  std::array<std::uint8_t, 512> fxsave{};
};

struct ProcessThread {
  int id = 0;
  CpuRegisters registers;
};

// A file-backed ELF image mapped into the process.
struct ProcessModule {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  std::string path;
  std::vector<std::uint8_t> buildId;  // empty when the image has none
};

struct SystemDescription {
  int processorCount = 0;
  std::string version;                      // "Linux <release> <version> <machine>"
  std::array<std::uint32_t, 3> vendorId{};  // CPUID leaf 0
  std::uint32_t versionInformation = 0;     // CPUID leaf 1: EAX
  std::uint32_t featureInformation = 0;     // CPUID leaf 1: EDX
  std::uint16_t processorLevel = 0;         // family
  std::uint16_t processorRevision = 0;      // model << 8 | stepping
};

// Holds every thread of another process stopped (ptrace) from attach to destruction.
class ProcessSnapshot {
 public:
  // nullopt when the process cannot be traced (permission, gone) or this machine's registers
  // are not known here.
  static std::optional<ProcessSnapshot> attach(int processId);

  ProcessSnapshot(ProcessSnapshot&& other) noexcept;
  ProcessSnapshot& operator=(ProcessSnapshot&&) = delete;
  ProcessSnapshot(const ProcessSnapshot&) = delete;
  ProcessSnapshot& operator=(const ProcessSnapshot&) = delete;
  // Lets the threads go on.
  ~ProcessSnapshot();

  int processId() const { return pid_; }
  const std::vector<ProcessThread>& threads() const { return threads_; }

  // As many bytes of [address, address + size) as can be read from the start.
  std::vector<std::uint8_t> read(std::uint64_t address, std::size_t size) const;

  // The registers saved in the signal frame whose ucontext_t is at `contextAddress`: the state
  // of the crashed thread when the signal came, not inside its handler.
  std::optional<CpuRegisters> signalContext(std::uint64_t contextAddress) const;

  // The live part of a stack: from just below `stackPointer` (the red zone) to the end of its
  // mapping, at most `limit` bytes. Start address and bytes; empty when not mapped.
  std::pair<std::uint64_t, std::vector<std::uint8_t>> stack(std::uint64_t stackPointer,
                                                            std::size_t limit) const;

  std::vector<ProcessModule> modules() const;

  // /proc/<pid>/<name> ("maps", "status", "cmdline", "auxv"); empty when unreadable.
  std::string procFile(const char* name) const;

 private:
  explicit ProcessSnapshot(int pid) : pid_(pid) {}
  int pid_ = -1;
  std::vector<ProcessThread> threads_;
  std::vector<int> pending_;  // signal each thread stopped with, handed back on detach
};

SystemDescription describeSystem();

// Writes a dump of the crashed process `processId` with the system's own minidump writer, where
// the system has one (Windows: MiniDumpWriteDump of dbghelp, from the system folder), into `path`
// made anew for this user alone. `exceptionPointers` is the address of the crash's exception
// record pointers in that process (CrashSignal::signalInfo), read there. False where the system
// has no writer (the dump is then built from a ProcessSnapshot) or the writer failed.
#if defined(_WIN32)
bool writeSystemDump(int processId, int threadId, std::uint64_t exceptionPointers,
                     const std::string& path);
#else
inline bool writeSystemDump(int, int, std::uint64_t, const std::string&) { return false; }
#endif

// Creates `path` anew for this user alone (0600) and writes the bytes. Whatever had the name
// before is removed first, never followed: a planted link loses only itself. On a failed write the
// file is removed again.
bool replacePrivateFile(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace qm::platform
