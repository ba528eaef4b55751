#include "monitor/keeper.h"

#include <string>

#include "monitor/monitor.h"
#include "platform/clock.h"
#include "util/diag.h"
#include "util/ipc_message.h"
#include "util/tool.h"
#include "util/tool_system.h"
#include "platform/process.h"

namespace qm::monitor {

namespace {

constexpr int kSwitchedOutPollMs = 1000;
constexpr int kWaitPollMs = 100;
constexpr int kAfterEndMs = 100;
constexpr int kBeforeDecidingMs = 500;

}  // namespace

void keeperThread(Monitor& monitor) {
  State& s = monitor.state();
  // Every start of the monitor also restarts the server.
  tool::stopProcess(kServerImage);
  // Session changes only mark the flag; they never end the monitor.
  ipc::receiverSettings().sessionInactive.store(&s.switchedOut);
  ipc::startReceiver(ipc::kMonitorChannel);

  for (;;) {
    if (s.switchedOut.load()) {
      while (s.switchedOut.load()) platform::sleepMs(kSwitchedOutPollMs);
      platform::sleepMs(kWaitPollMs);
      monitor.trayRefresh();
    }
    while (s.desiredState.load() == kDesiredStop) platform::sleepMs(kWaitPollMs);
    while (!s.keeperGate.load()) platform::sleepMs(kWaitPollMs);

    for (int attempt = 0;; ++attempt) {
      // A Start or Restart asked for from here on begins a new run, even one that comes
      // while the server is still being stopped.
      const unsigned requests = s.startRequests.load();
      diag::normal("Start Quillmark main program", "");
      monitor.showRunningState();
      std::string command = std::string(kServerImage) + " " + std::to_string(attempt);
      platform::runAndWait(command, false);
      platform::sleepMs(kAfterEndMs);
      monitor.showStoppedState();
      platform::sleepMs(kBeforeDecidingMs);

      if (s.desiredState.load() != kDesiredRun) break;
      if (s.switchedOut.load()) {
        diag::normal("[Keeper] ", "Detect user switch out event, into sleep mode");
        break;
      }
      // The user's Start right after a Stop is a new start, not one of the automatic restarts.
      if (s.startRequests.load() != requests) break;
      if (attempt == kLastAttempt) {
        diag::normal("[Keeper] ", "Restart main program too many times, shutdown Keeper");
        // Given up on automatic restarts only: the user's next Start or Restart runs the
        // server again.
        while (s.startRequests.load() == requests) platform::sleepMs(kWaitPollMs);
        break;
      }
    }
  }
}

}  // namespace qm::monitor
