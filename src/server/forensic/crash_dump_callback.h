// The callback that writes a minidump of the crashed process into a dump folder, keeping only
// the newest few. The crashed process only starts a fresh copy of its own program in dump mode
// (RunDumpHelper) and waits for it: that helper rotates the folder, reads the crashed process
// through ptrace and writes the file, all in an ordinary process where allocating is safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "server/forensic/exception_handler.h"

namespace ZD::OS::Linux::Forensic {

class CrashDumpCallBack : public Detail::IExceptionCallBack {
 public:
  // Raises "Failed to find dump writer. Program = {}, Error code = {}" when the program cannot
  // be started again as the helper.
  CrashDumpCallBack(std::uint32_t keptDumps, std::string dumpFolder, std::string prefix);

  // 1 when the helper wrote a dump, else 0.
  std::uint32_t OnException(const ExceptionPointers* pointers) override;

 private:
  enum Number { kPid, kTid, kSignal, kCode, kAddress, kSignalInfo, kContext, kNumberCount };

  std::string dumpFolder_;
  std::string prefix_;
  std::uint32_t keptDumps_;
  std::string keptText_;
  // The helper's command line, made here so that the signal handler only fills in numbers.
  std::array<std::array<char, 24>, kNumberCount> numbers_{};
  std::array<const char*, 6 + kNumberCount> argv_{};
};

// Next dump file: "<folder>/<prefix><seconds since 1970>.dmp". First makes room: regular files
// directly in the folder whose names match "<prefix>[0-9]{10}.dmp" are counted and the oldest
// deleted so that keptDumps - 1 remain. A deletion that fails is tried twice more, 2 seconds
// apart, then "Retry timeout" is raised. A missing folder has nothing to delete.
std::string NextDumpName(const std::string& dumpFolder, const std::string& prefix,
                         std::uint32_t keptDumps);

// Dump mode of a program that installs the callback: its main calls RunDumpHelper first thing
// when IsDumpHelper says so, and returns its result.
bool IsDumpHelper(int argc, const char* const* argv);
int RunDumpHelper(int argc, const char* const* argv);

}  // namespace ZD::OS::Linux::Forensic
