#include <cstdio>

#include "monitor/monitor.h"
#include "monitor/wiring.h"
#include "platform/process.h"

int main() {
  qm::monitor::installParts();
  int code = qm::monitor::runMonitor();
  // The keeper, the receivers and the key watchers never end: leave without running static
  // destructors under them.
  std::fflush(nullptr);
  qm::platform::exitProcess(code);
}
