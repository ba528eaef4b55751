/*
 * Captures a live process for a crash dump by tracing it. attach seizes and stops every thread
 * listed under /proc/pid/task and records its registers and any signal that stopped it. The
 * threads stay stopped until the snapshot is destroyed, which detaches each one and hands back its
 * pending signal. While attached, read copies memory with process_vm_readv, signalContext decodes
 * a ucontext_t saved by a signal handler, and stack and modules walk /proc/pid/maps. Register
 * capture exists only on x86-64; elsewhere attach returns nullopt.
 */
#include "platform/process_snapshot.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "platform/posix/internal.h"

namespace qm::platform {
namespace {

using posix::UniqueFd;

// The x86-64 ABI lets functions use 128 bytes below the stack pointer without moving it, so stack
// copies from that far below.
constexpr std::uint64_t kRedZone = 128;

// One line of /proc/pid/maps: the range [start, end), the file offset, the inode (0 when no file
// backs it), read permission and the path column, which may be empty.
struct Mapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t offset = 0;
  std::uint64_t inode = 0;
  bool readable = false;
  std::string path;
};

// Reads until end of file, retrying on EINTR; on a read error it returns what it had so far, and
// it returns empty if open fails.
std::string readWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd.valid()) return text;
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

std::vector<Mapping> parseMaps(const std::string& maps) {
  std::vector<Mapping> mappings;
  std::size_t lineStart = 0;
  while (lineStart < maps.size()) {
    std::size_t lineEnd = maps.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = maps.size();
    std::string line = maps.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;
    Mapping mapping;
    unsigned long long start = 0, end = 0, offset = 0, inode = 0;
    char permissions[8] = {};
    int pathAt = 0;
    // %*s skips the device column, and %n marks where the path starts; %n is not counted, so five
    // fields means success. For example "7f00-7f10 r-xp 00001000 08:01 1234 /lib/x.so" gives
    // offset 0x1000, inode 1234, readable, path "/lib/x.so".
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %llu %n", &start, &end, permissions,
                    &offset, &inode, &pathAt) < 5) {
      continue;
    }
    mapping.start = start;
    mapping.end = end;
    mapping.offset = offset;
    mapping.inode = inode;
    mapping.readable = permissions[0] == 'r';
    // A mapping without a path leaves pathAt at the end of the line, so the path stays empty.
    if (pathAt > 0 && static_cast<std::size_t>(pathAt) < line.size())
      mapping.path = line.substr(pathAt);
    mappings.push_back(std::move(mapping));
  }
  return mappings;
}

std::vector<int> threadIds(int pid) {
  std::vector<int> ids;
  std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return ids;
  while (dirent* entry = ::readdir(dir)) {
    // "." and ".." parse as 0 and are skipped; sorting makes the passes in attach see threads in a
    // stable order.
    int id = std::atoi(entry->d_name);
    if (id > 0) ids.push_back(id);
  }
  ::closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

#if defined(__x86_64__)
constexpr bool kRegistersKnown = true;

void fromPtrace(const user_regs_struct& regs, CpuRegisters& out) {
  out.rax = regs.rax, out.rbx = regs.rbx, out.rcx = regs.rcx, out.rdx = regs.rdx;
  out.rsi = regs.rsi, out.rdi = regs.rdi, out.rbp = regs.rbp, out.rsp = regs.rsp;
  out.r8 = regs.r8, out.r9 = regs.r9, out.r10 = regs.r10, out.r11 = regs.r11;
  out.r12 = regs.r12, out.r13 = regs.r13, out.r14 = regs.r14, out.r15 = regs.r15;
  out.rip = regs.rip, out.eflags = regs.eflags;
  out.cs = static_cast<std::uint16_t>(regs.cs), out.ds = static_cast<std::uint16_t>(regs.ds);
  out.es = static_cast<std::uint16_t>(regs.es), out.fs = static_cast<std::uint16_t>(regs.fs);
  out.gs = static_cast<std::uint16_t>(regs.gs), out.ss = static_cast<std::uint16_t>(regs.ss);
}

// Fails only if the general registers cannot be read; the 512-byte FXSAVE area is optional and
// sets hasFloatingPoint only when it is read.
bool threadRegisters(int tid, CpuRegisters& out) {
  user_regs_struct regs{};
  if (::ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) return false;
  fromPtrace(regs, out);
  user_fpregs_struct fpregs{};
  static_assert(sizeof fpregs == 512);
  if (::ptrace(PTRACE_GETFPREGS, tid, nullptr, &fpregs) == 0) {
    std::memcpy(out.fxsave.data(), &fpregs, sizeof fpregs);
    out.hasFloatingPoint = true;
  }
  return true;
}
#else
constexpr bool kRegistersKnown = false;
bool threadRegisters(int, CpuRegisters&) {
  return false;
}
#endif

// Stops one thread: seized, then interrupted. A signal that was on its way to the thread stops
// it first; it is handed back on detach.
bool seizeThread(int tid, int& pendingSignal) {
  // PTRACE_SEIZE attaches without stopping the thread; PTRACE_INTERRUPT then stops it, and if that
  // fails the thread is released again.
  if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return false;
  if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
    ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    return false;
  }
  int status = 0;
  pid_t done;
  do {
    // __WALL is needed to wait for threads other than the thread-group leader.
    done = ::waitpid(tid, &status, __WALL);
  } while (done < 0 && errno == EINTR);
  if (done != tid || !WIFSTOPPED(status)) return false;
  // An interrupt stop carries PTRACE_EVENT_STOP in bits 16 and up and no signal; any other stop
  // means a signal arrived first, and it is kept for the detach.
  bool eventStop = (status >> 16) == PTRACE_EVENT_STOP;
  pendingSignal = eventStop ? 0 : WSTOPSIG(status);
  return true;
}

}  // namespace

std::optional<ProcessSnapshot> ProcessSnapshot::attach(int processId) {
  if (!kRegistersKnown || processId <= 0) return std::nullopt;
  ProcessSnapshot snapshot(processId);
  std::set<int> tried;
  // Threads started while we attach show up in the next pass.
  for (int pass = 0; pass < 4; ++pass) {
    bool added = false;
    for (int tid : threadIds(processId)) {
      if (!tried.insert(tid).second) continue;
      added = true;
      int pendingSignal = 0;
      if (!seizeThread(tid, pendingSignal)) continue;
      ProcessThread thread;
      thread.id = tid;
      // pending_ and threads_ are filled together, so index i of one matches index i of the other,
      // as the destructor relies on.
      snapshot.pending_.push_back(pendingSignal);
      snapshot.threads_.push_back(thread);
      if (!threadRegisters(tid, snapshot.threads_.back().registers)) {
        // A thread whose registers cannot be read stays in the snapshot with zeroed registers.
        snapshot.threads_.back().registers = {};
      }
    }
    if (!added) break;
  }
  if (snapshot.threads_.empty()) return std::nullopt;
  return snapshot;
}

ProcessSnapshot::ProcessSnapshot(ProcessSnapshot&& other) noexcept
    : pid_(other.pid_), threads_(std::move(other.threads_)), pending_(std::move(other.pending_)) {
  // A moved-from vector need not be empty; clearing both stops the source's destructor from
  // detaching threads the new object now holds.
  other.threads_.clear();
  other.pending_.clear();
}

ProcessSnapshot::~ProcessSnapshot() {
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    ::ptrace(PTRACE_DETACH, threads_[i].id, nullptr,
             reinterpret_cast<void*>(static_cast<long>(pending_[i])));
  }
}

// process_vm_readv can stop short at an unreadable page, so the loop carries on from there and
// ends at the first zero or error. For example, 4096 bytes starting 100 bytes before an unmapped
// page return 100 bytes.
std::vector<std::uint8_t> ProcessSnapshot::read(std::uint64_t address, std::size_t size) const {
  std::vector<std::uint8_t> bytes(size);
  std::size_t done = 0;
  while (done < size) {
    iovec local{bytes.data() + done, size - done};
    iovec remote{reinterpret_cast<void*>(address + done), size - done};
    ssize_t got = ::process_vm_readv(pid_, &local, 1, &remote, 1, 0);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

std::optional<CpuRegisters> ProcessSnapshot::signalContext(std::uint64_t contextAddress) const {
#if defined(__x86_64__)
  // contextAddress is a ucontext_t address inside the traced process; a short read means it is not
  // fully mapped.
  std::vector<std::uint8_t> raw = read(contextAddress, sizeof(ucontext_t));
  if (raw.size() != sizeof(ucontext_t)) return std::nullopt;
  ucontext_t context;
  std::memcpy(&context, raw.data(), sizeof context);
  const greg_t* g = context.uc_mcontext.gregs;
  auto u = [](greg_t value) { return static_cast<std::uint64_t>(value); };
  CpuRegisters out;
  out.rax = u(g[REG_RAX]), out.rbx = u(g[REG_RBX]), out.rcx = u(g[REG_RCX]);
  out.rdx = u(g[REG_RDX]), out.rsi = u(g[REG_RSI]), out.rdi = u(g[REG_RDI]);
  out.rbp = u(g[REG_RBP]), out.rsp = u(g[REG_RSP]), out.r8 = u(g[REG_R8]);
  out.r9 = u(g[REG_R9]), out.r10 = u(g[REG_R10]), out.r11 = u(g[REG_R11]);
  out.r12 = u(g[REG_R12]), out.r13 = u(g[REG_R13]), out.r14 = u(g[REG_R14]);
  out.r15 = u(g[REG_R15]), out.rip = u(g[REG_RIP]), out.eflags = u(g[REG_EFL]);
  // cs, gs, fs and ss packed in 16-bit fields; ds and es are not saved in the frame.
  std::uint64_t segments = u(g[REG_CSGSFS]);
  out.cs = static_cast<std::uint16_t>(segments);
  out.gs = static_cast<std::uint16_t>(segments >> 16);
  out.fs = static_cast<std::uint16_t>(segments >> 32);
  out.ss = static_cast<std::uint16_t>(segments >> 48);
  if (context.uc_mcontext.fpregs != nullptr) {
    // fpregs points into the traced process, so its area is read from there as well.
    std::vector<std::uint8_t> fx =
        read(reinterpret_cast<std::uint64_t>(context.uc_mcontext.fpregs), out.fxsave.size());
    if (fx.size() == out.fxsave.size()) {
      std::copy(fx.begin(), fx.end(), out.fxsave.begin());
      out.hasFloatingPoint = true;
    }
  }
  return out;
#else
  (void)contextAddress;
  return std::nullopt;
#endif
}

std::pair<std::uint64_t, std::vector<std::uint8_t>> ProcessSnapshot::stack(
    std::uint64_t stackPointer, std::size_t limit) const {
  std::vector<Mapping> mappings = parseMaps(procFile("maps"));
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    const Mapping* found = &mappings[i];
    if (stackPointer < found->start || stackPointer >= found->end) continue;
    // A stack that overflowed points into its guard page: its frames start just above.
    if (!found->readable && i + 1 < mappings.size() && mappings[i + 1].start == found->end) {
      found = &mappings[i + 1];
      stackPointer = found->start + std::min(kRedZone, found->end - found->start);
    }
    const Mapping& mapping = *found;
    // The inner min keeps a pointer below 128 from wrapping around, and the outer max keeps the
    // copy inside the mapping.
    std::uint64_t start = std::max(mapping.start, stackPointer - std::min(stackPointer, kRedZone));
    std::uint64_t end = std::min<std::uint64_t>(mapping.end, start + limit);
    return {start, read(start, static_cast<std::size_t>(end - start))};
  }
  // No mapping holds the pointer: address 0 and no bytes.
  return {};
}

std::vector<ProcessModule> ProcessSnapshot::modules() const {
  std::vector<ProcessModule> modules;
  std::vector<Mapping> mappings = parseMaps(procFile("maps"));
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    const Mapping& first = mappings[i];
    // A module starts at a mapping of an absolute file path at offset 0 whose first bytes are a
    // 64-bit ELF header.
    if (first.offset != 0 || first.inode == 0 || first.path.empty() || first.path[0] != '/') {
      continue;
    }
    Elf64_Ehdr header;
    std::vector<std::uint8_t> raw = read(first.start, sizeof header);
    if (raw.size() != sizeof header) continue;
    std::memcpy(&header, raw.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64) {
      continue;
    }
    ProcessModule module;
    module.base = first.start;
    module.path = first.path;
    std::uint64_t end = first.end;
    // The module's size spans all the mapping lines that follow directly with the same path.
    for (std::size_t j = i + 1; j < mappings.size() && mappings[j].path == first.path; ++j) {
      end = mappings[j].end;
    }
    module.size = end - module.base;

    // The build id note, found through the program headers of the mapped image.
    std::vector<std::uint8_t> table =
        read(first.start + header.e_phoff, std::size_t{header.e_phnum} * sizeof(Elf64_Phdr));
    // Counted from the bytes actually read, so a short read drops the partial entries.
    std::size_t count = table.size() / sizeof(Elf64_Phdr);
    std::vector<Elf64_Phdr> headers(count);
    std::memcpy(headers.data(), table.data(), count * sizeof(Elf64_Phdr));
    std::uint64_t bias = 0;
    if (header.e_type == ET_DYN) {
      for (const Elf64_Phdr& ph : headers) {
        if (ph.p_type == PT_LOAD) {
          // For ET_DYN images the virtual addresses are relative, so the bias is the base minus
          // the first PT_LOAD address rounded down to 0x1000. For example base 0x7f0000000000 with
          // p_vaddr 0 gives that same bias. ET_EXEC keeps 0.
          bias = module.base - (ph.p_vaddr & ~std::uint64_t{0xfff});
          break;
        }
      }
    }
    for (const Elf64_Phdr& ph : headers) {
      // Only the first build id found is kept; later note segments are skipped.
      if (ph.p_type != PT_NOTE || !module.buildId.empty()) continue;
      std::vector<std::uint8_t> notes =
          read(bias + ph.p_vaddr, static_cast<std::size_t>(ph.p_memsz));
      std::size_t at = 0;
      while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
        Elf64_Nhdr note;
        std::memcpy(&note, notes.data() + at, sizeof note);
        std::size_t name = at + sizeof note;
        // Name and descriptor are padded to 4 bytes: n_namesz 4 puts desc at name+4, and n_descsz
        // 20 puts the next note at desc+20.
        std::size_t desc = name + ((note.n_namesz + 3u) & ~3u);
        std::size_t next = desc + ((note.n_descsz + 3u) & ~3u);
        // A descriptor that runs past the bytes read ends the scan, leaving buildId empty unless
        // an earlier note set it.
        if (desc + note.n_descsz > notes.size()) break;
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
            std::memcmp(notes.data() + name, "GNU", 4) == 0) {
          module.buildId.assign(notes.begin() + static_cast<std::ptrdiff_t>(desc),
                                notes.begin() + static_cast<std::ptrdiff_t>(desc + note.n_descsz));
          break;
        }
        at = next;
      }
    }
    modules.push_back(std::move(module));
  }
  return modules;
}

std::string ProcessSnapshot::procFile(const char* name) const {
  // Empty when the file cannot be read, in which case stack and modules find no mappings.
  return readWholeFile("/proc/" + std::to_string(pid_) + "/" + name);
}

SystemDescription describeSystem() {
  SystemDescription system;
  long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  // Falls back to 1 when sysconf gives no positive count.
  system.processorCount = count > 0 ? static_cast<int>(count) : 1;
  utsname names{};
  if (::uname(&names) == 0) {
    system.version = std::string(names.sysname) + " " + names.release + " " + names.version + " " +
                     names.machine;
  }
#if defined(__x86_64__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  // CPUID leaf 0 holds the vendor string in ebx, edx, ecx, in that order.
  if (__get_cpuid(0, &a, &b, &c, &d) != 0) system.vendorId = {b, d, c};
  if (__get_cpuid(1, &a, &b, &c, &d) != 0) {
    system.versionInformation = a;
    system.featureInformation = d;
    // Example: eax 0x000906EA gives family 6, model 0xE extended by 9 to 0x9E, and stepping 0xA,
    // so level 6 and revision 0x9E0A.
    unsigned family = (a >> 8) & 0xf, model = (a >> 4) & 0xf, stepping = a & 0xf;
    if (family == 0xf) family += (a >> 20) & 0xff;
    if (family == 0x6 || family >= 0xf) model |= ((a >> 16) & 0xf) << 4;
    system.processorLevel = static_cast<std::uint16_t>(family);
    system.processorRevision = static_cast<std::uint16_t>((model << 8) | stepping);
  }
#endif
  return system;
}

bool replacePrivateFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  // Whatever has the name goes first: a link itself (never what it points at), a file, a folder
  // with its content. O_EXCL then refuses anything that came back meanwhile, so the new file is
  // always one this call made; a few tries cover a name that keeps coming back.
  UniqueFd fd;
  for (int attempt = 0; attempt < 3 && !fd.valid(); ++attempt) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) return false;
  }
  if (!fd.valid()) return false;
  // The mode given to open passes through the umask; fchmod sets exactly 0600.
  bool ok = ::fchmod(fd.get(), 0600) == 0;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t wrote = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin.
    if (wrote <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(wrote);
  }
  // A failed write removes the file, leaving no partial copy under the name.
  if (!ok) ::unlink(path.c_str());
  return ok;
}

}  // namespace qm::platform
