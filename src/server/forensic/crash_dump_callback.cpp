#include "server/forensic/crash_dump_callback.h"

// GCC 12 under the sanitizers takes the regex engine's moved states for uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#endif

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process_snapshot.h"
#include "server/forensic/minidump.h"
#include "server/forensic/pattern.h"

namespace ZD::OS::Linux::Forensic {
namespace {

constexpr char kDumpMode[] = "--quillmark-dump";
// Rotation alone may wait 4 seconds per old dump; the helper is stopped after this.
constexpr int kHelperTimeoutMs = 60000;
constexpr std::size_t kStackLimit = 512 * 1024;

// The helper's command line, one place per argument: the crashed process's handler writes it,
// the helper reads it. The numbers, from the process id on, are filled in at the crash.
enum Argument {
  kProgram,
  kMode,
  kFolder,
  kPrefix,
  kKept,
  kPid,
  kTid,
  kSignal,
  kCode,
  kAddress,
  kSignalInfo,
  kContext,
  kArgumentCount
};
constexpr int kFirstNumber = kPid;
constexpr int kNumberCount = kArgumentCount - kFirstNumber;

// The helper's command line, kept out of the heap: the fault that brought the handler may have
// spoiled the heap, and the handler then writes nothing but the numbers into this.
struct HelperCommand {
  char folder[4096];
  char prefix[256];
  char kept[24];
  std::array<std::array<char, 24>, kNumberCount> numbers;
  std::array<const char*, kArgumentCount + 1> argv;  // ends with a null
};
HelperCommand helperCommand;

bool copyInto(std::string_view text, char* out, std::size_t size) {
  if (text.size() >= size || text.find('\0') != std::string_view::npos) return false;
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = '\0';
  return true;
}

// The prefix as a regular expression that matches exactly itself.
std::string literal(std::string_view text) {
  static constexpr std::string_view kSpecial = "\\^$.|?*+()[]{}";
  std::string out;
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Decimal text without the C library: this runs inside the signal handler.
void formatNumber(std::uint64_t value, std::array<char, 24>& out) {
  char reversed[24];
  std::size_t length = 0;
  do {
    reversed[length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = 0; i < length; ++i) out[i] = reversed[length - 1 - i];
  out[length] = '\0';
}

std::uint64_t seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

bool parseNumber(std::string_view text, std::uint64_t& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

CrashDumpCallBack::CrashDumpCallBack(std::uint32_t keptDumps, std::string dumpFolder,
                                     std::string prefix)
    : dumpFolder_(std::move(dumpFolder)),
      prefix_(std::move(prefix)),
      keptDumps_(keptDumps) {
  if (int error = qm::platform::crashHelperProgramError(); error != 0) {
    throw std::runtime_error(fmt::format(
        "Failed to find dump writer. Program = {}, Error code = {}", "/proc/self/exe", error));
  }
  HelperCommand& command = helperCommand;
  // A folder too long to name here could not take a dump either.
  commandReady_ = copyInto(dumpFolder_, command.folder, sizeof command.folder) &&
                  copyInto(prefix_, command.prefix, sizeof command.prefix) &&
                  copyInto(std::to_string(keptDumps_), command.kept, sizeof command.kept);
  command.argv[kProgram] = "quillmark-dump";
  command.argv[kMode] = kDumpMode;
  command.argv[kFolder] = command.folder;
  command.argv[kPrefix] = command.prefix;
  command.argv[kKept] = command.kept;
  for (int i = 0; i < kNumberCount; ++i) command.argv[kFirstNumber + i] = command.numbers[i].data();
  command.argv[kArgumentCount] = nullptr;
}

std::uint32_t CrashDumpCallBack::OnException(const ExceptionPointers* pointers) {
  if (pointers == nullptr || !commandReady_) return 0;
  auto number = [](Argument at) -> std::array<char, 24>& {
    return helperCommand.numbers[at - kFirstNumber];
  };
  formatNumber(static_cast<std::uint64_t>(pointers->processId), number(kPid));
  formatNumber(static_cast<std::uint64_t>(pointers->threadId), number(kTid));
  formatNumber(static_cast<std::uint64_t>(pointers->signal), number(kSignal));
  formatNumber(static_cast<std::uint32_t>(pointers->code), number(kCode));
  formatNumber(pointers->address, number(kAddress));
  formatNumber(pointers->signalInfo, number(kSignalInfo));
  formatNumber(pointers->context, number(kContext));
  return qm::platform::runCrashHelper(helperCommand.argv.data(), kHelperTimeoutMs) ? 1 : 0;
}

std::string NextDumpName(const std::string& dumpFolder, const std::string& prefix,
                         std::uint32_t keptDumps) {
  namespace fs = std::filesystem;
  // The prefix is taken as it is written; the dot is not escaped: any one character stands
  // before "dmp".
  const std::regex pattern(fmt::format("{}[0-9]{{10}}.dmp", literal(prefix)),
                           std::regex::ECMAScript);
  std::vector<fs::path> dumps;
  std::error_code error;
  if (fs::is_directory(dumpFolder, error)) {
    for (fs::directory_iterator it(dumpFolder, error), end; !error && it != end;
         it.increment(error)) {
      // A link is not a dump, whatever it points at.
      std::error_code statusError;
      if (it->symlink_status(statusError).type() != fs::file_type::regular) continue;
      if (std::regex_match(it->path().filename().string(), pattern)) dumps.push_back(it->path());
    }
  }
  std::sort(dumps.begin(), dumps.end());
  if (!dumps.empty() && dumps.size() >= keptDumps) {
    std::size_t excess = std::min(dumps.size(), dumps.size() - keptDumps + 1);
    for (std::size_t i = 0; i < excess; ++i) {
      ZD::Core::Pattern::Linear<2, 2> policy;
      for (;;) {
        std::error_code removeError;
        fs::remove(dumps[i], removeError);
        if (!removeError) break;
        if (policy.retries == 0) throw std::runtime_error("Retry timeout");
        std::this_thread::sleep_for(policy.Delay());
        --policy.retries;
      }
    }
  }
  return fmt::format("{}{}.dmp", (fs::path(dumpFolder) / prefix).string(), seconds());
}

bool IsDumpHelper(int argc, const char* const* argv) {
  return argc > 1 && argv[1] != nullptr && std::string_view(argv[1]) == kDumpMode;
}

int RunDumpHelper(int argc, const char* const* argv) {
  std::uint64_t values[kArgumentCount] = {};
  if (argc != kArgumentCount) return 2;
  for (int i = kKept; i < kArgumentCount; ++i) {
    if (!parseNumber(argv[i], values[i])) return 2;
  }
  if (!qm::platform::waitCrashHelperGo()) return 2;

  const std::string folder = argv[kFolder];
  std::string name;
  try {
    name = NextDumpName(folder, argv[kPrefix], static_cast<std::uint32_t>(values[kKept]));
  } catch (const std::exception&) {
    return 1;  // "Retry timeout": no dump
  }
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return 1;
  // Where the system has a dump writer of its own, it writes the dump.
  if (qm::platform::writeSystemDump(static_cast<int>(values[kPid]), static_cast<int>(values[kTid]),
                                    values[kSignalInfo], name)) {
    return 0;
  }

  DumpContent content;
  {
    auto snapshot = qm::platform::ProcessSnapshot::attach(static_cast<int>(values[kPid]));
    if (!snapshot) return 1;
    content.processId = static_cast<std::uint32_t>(values[kPid]);
    content.time = static_cast<std::uint32_t>(seconds());
    content.system = qm::platform::describeSystem();
    auto crashContext = snapshot->signalContext(values[kContext]);
    for (const auto& thread : snapshot->threads()) {
      DumpThread out;
      out.id = static_cast<std::uint32_t>(thread.id);
      // The crashed thread as it was when the signal came, not inside its handler.
      bool crashed = static_cast<std::uint64_t>(thread.id) == values[kTid];
      out.registers = crashed && crashContext ? *crashContext : thread.registers;
      auto [start, bytes] = snapshot->stack(out.registers.rsp, kStackLimit);
      out.stackStart = start;
      out.stack = std::move(bytes);
      content.threads.push_back(std::move(out));
    }
    DumpException exception;
    exception.threadId = static_cast<std::uint32_t>(values[kTid]);
    exception.signal = static_cast<std::uint32_t>(values[kSignal]);
    exception.code = static_cast<std::uint32_t>(values[kCode]);
    exception.address = values[kAddress];
    if (crashContext) {
      exception.registers = *crashContext;
    } else {
      for (const auto& thread : snapshot->threads()) {
        if (static_cast<std::uint64_t>(thread.id) == values[kTid]) {
          exception.registers = thread.registers;
        }
      }
    }
    content.exception = exception;
    content.modules = snapshot->modules();
    content.maps = snapshot->procFile("maps");
    content.status = snapshot->procFile("status");
    content.cmdline = snapshot->procFile("cmdline");
    content.auxv = snapshot->procFile("auxv");
  }  // the threads go on (to their end) from here
  return qm::platform::replacePrivateFile(name, BuildMinidump(content)) ? 0 : 1;
}

}  // namespace ZD::OS::Linux::Forensic
