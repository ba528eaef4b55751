// The watchdog: lives while the monitor holds its single-instance lock and resets the set when
// that lock becomes free without a requested stop.
#include <atomic>

#include "platform/clock.h"
#include "platform/paths.h"
#include "util/diag.h"
#include "util/ipc_message.h"
#include "util/tool.h"
#include "worker/run_state.h"

namespace qm::worker {

namespace {

constexpr int kWatchdogLockWaitMs = 500;
constexpr int kMonitorPollMs = 1000;

// Session loss only marks this; the watchdog goes on watching.
std::atomic<bool> sessionInactive{false};

}  // namespace

void runWatchdog(RunState& run) {
  if (!run.debugListener.start(kProgramName, run.loggingUp)) {
    diag::error("debugStatusUpdateEvent init failed.", "");
  }

  // In a runtime folder of this process alone no monitor's lock can ever be seen: resetting on
  // that would restart the set about once a second for good. Taken as a live monitor.
  if (platform::runtimeFolderOfThisProcessOnly()) {
    diag::warning("Watchdog: runtime folder of this process only, monitor not watched: ",
                  platform::refusedRuntimeFolder());
    return;
  }

  std::optional<platform::NamedLock> watchdogLock =
      tool::getMutexLock(kWatchdogLock, kWatchdogLockWaitMs);
  if (!watchdogLock) {
    diag::normal("getMutexLock: ", "Fail");
    return;
  }
  diag::normal("getMutexLock: ", "Success");

  // No actions: Suicide ends this process with 0; start, stop and restart are only logged.
  ipc::receiverSettings().sessionInactive.store(&sessionInactive);
  ipc::startReceiver(ipc::kWatchdogChannel);

  // Worked out once and kept open: each poll is then one lock attempt.
  std::optional<platform::NamedLockPlace> monitorPlace = tool::mutexLockPlace(kMonitorLock);
  for (;;) {
    // Free only when no monitor holds it.
    const bool monitorGone = monitorPlace
                                 ? monitorPlace->probe() == platform::LockProbe::kFree
                                 : tool::getMutexLock(kMonitorLock, 0).has_value();
    if (monitorGone) {
      diag::normal("Monitor is NOT alive", "");
      diag::normal("Reset!", "");
      tool::hideNOWaitCommand("KVLQuillmarkWorker.exe -reset");
      watchdogLock->release();
      return;
    }
    platform::sleepMs(kMonitorPollMs);
  }
}

}  // namespace qm::worker
