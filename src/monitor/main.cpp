#include <cstdio>

#include "monitor/monitor.h"
#include "platform/process.h"

int main() {
  int code = qm::monitor::runMonitor();
  // The keeper and the receivers never end: leave without running static destructors under them.
  std::fflush(nullptr);
  qm::platform::exitProcess(code);
}
