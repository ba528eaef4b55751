#include <cstdio>
#include <string>

#include "platform/process.h"
#include "server/forensic/crash_dump_callback.h"
#include "server/server.h"

int main(int argc, char** argv) {
  // Started by our own crash handler to write the dump of the crashed server.
  if (ZD::OS::Linux::Forensic::IsDumpHelper(argc, argv)) {
    return ZD::OS::Linux::Forensic::RunDumpHelper(argc, argv);
  }
  std::string commandLine = qm::platform::joinArguments(argc, argv);
  int code = qm::server::runServer(commandLine.c_str());
  // The IPC receiver's threads never end: leave without running static destructors under them.
  std::fflush(nullptr);
  qm::platform::exitProcess(code);
}
