// The minidump container: a header, a directory of typed streams, and the streams. Written for
// Linux x86-64 processes the way debuggers (lldb) and crash-reporting tools read them there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_snapshot.h"

namespace ZD::OS::Linux::Forensic {

struct DumpThread {
  std::uint32_t id = 0;
  qm::platform::CpuRegisters registers;
  std::uint64_t stackStart = 0;
  std::vector<std::uint8_t> stack;
};

struct DumpException {
  std::uint32_t threadId = 0;
  std::uint32_t signal = 0;
  std::uint32_t code = 0;
  std::uint64_t address = 0;
  qm::platform::CpuRegisters registers;
};

struct DumpContent {
  std::uint32_t processId = 0;
  std::uint32_t time = 0;  // seconds since 1970
  qm::platform::SystemDescription system;
  std::vector<DumpThread> threads;
  std::vector<qm::platform::ProcessModule> modules;
  std::optional<DumpException> exception;
  // The Linux streams: /proc/<pid>/maps, status, cmdline and auxv as they were.
  std::string maps, status, cmdline, auxv;
};

std::vector<std::uint8_t> BuildMinidump(const DumpContent& content);

}  // namespace ZD::OS::Linux::Forensic
