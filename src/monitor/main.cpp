#include <cstdio>

#include "monitor/monitor.h"
#include "monitor/wiring.h"
#include "platform/process.h"

int main() {
  // Never destroyed: the keeper, the receivers and the key watchers never end, and the process
  // leaves without running destructors under them.
  qm::monitor::Monitor monitor(qm::platform::Desktop::open, qm::monitor::desktopParts());
  int code = monitor.run();
  std::fflush(nullptr);
  qm::platform::exitProcess(code);
}
