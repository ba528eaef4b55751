// The callback that writes a minidump of the crashed process into a dump folder, keeping only
// the newest few. The crashed process only starts a fresh copy of its own program in dump mode
// (RunDumpHelper) and waits for it: that helper rotates the folder, reads the crashed process
// through ptrace and writes the file, all in an ordinary process where allocating is safe.
#pragma once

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
  std::string dumpFolder_;
  std::string prefix_;
  std::uint32_t keptDumps_;
  // The helper's command line is made here, in static storage (one callback per process), so
  // that the signal handler only fills in numbers; false when the folder or prefix did not fit.
  bool commandReady_ = false;
};

// Next dump file: "<folder>/<prefix><seconds since 1970>.dmp". First makes room: regular files
// directly in the folder whose names match "<prefix>[0-9]{10}.dmp" (the prefix taken literally,
// the dot standing for any one character) are counted and the oldest
// deleted so that keptDumps - 1 remain. A deletion that fails is tried twice more, 2 seconds
// apart, then "Retry timeout" is raised. A missing folder has nothing to delete.
std::string NextDumpName(const std::string& dumpFolder, const std::string& prefix,
                         std::uint32_t keptDumps);

// Dump mode of a program that installs the callback: its main calls RunDumpHelper first thing
// when IsDumpHelper says so, and returns its result.
bool IsDumpHelper(int argc, const char* const* argv);
int RunDumpHelper(int argc, const char* const* argv);

}  // namespace ZD::OS::Linux::Forensic
