// The watchdog: lives while the monitor holds its single-instance lock and resets the set when
// that lock becomes free without a requested stop.
#include <atomic>
#include <filesystem>
#include <string>

#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/paths.h"
#include "platform/session_life.h"
#include "util/debug_mode.h"
#include "util/diag.h"
#include "util/ipc_message.h"
#include "util/program_set.h"
#include "util/tool.h"
#include "util/tool_system.h"
#include "worker/run_state.h"
#include "worker/worker.h"

namespace qm::worker {

namespace {

constexpr int kWatchdogLockWaitMs = 500;
constexpr int kMonitorPollMs = 1000;
constexpr int kEndWaitMs = 3000;

// Session loss only marks this; the watchdog goes on watching.
std::atomic<bool> sessionInactive{false};

}  // namespace

void leaveRuntimeFolder() {
  std::error_code ignored;
  const std::string folder = platform::ensureRuntimeFolder();
  if (folder.empty()) return;
  std::filesystem::remove(folder + "/" + kMonitorSessionRecord, ignored);
  if (std::optional<platform::NamedEvent> event =
          platform::NamedEvent::open(debug_mode::kEventName)) {
    event->remove();
  }
  // A server killed by the stop helper lets go of its files as it dies.
  platform::waitForNoReceiver(ipc::kServerChannel, kEndWaitMs);
  platform::sweepRuntimeFolder();
}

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

  // The desktop session this watchdog (and the monitor that started it) belongs to.
  const platform::SessionMark session = platform::currentSession();

  // Worked out once and kept open: each poll is then one lock attempt.
  std::optional<platform::NamedLockPlace> monitorPlace = tool::mutexLockPlace(kMonitorLock);
  for (;;) {
    // Free only when no monitor holds it.
    const bool monitorGone = monitorPlace ? monitorPlace->probe() == platform::LockProbe::kFree
                                          : tool::getMutexLock(kMonitorLock, 0).has_value();
    if (monitorGone) {
      // A monitor that went with its desktop session (a logout) is not reset into a session
      // that no longer exists; what is left of the set ends with it.
      if (std::string why = platform::sessionGone(session, true); !why.empty()) {
        diag::normal("Monitor is NOT alive, its desktop session ended, no reset: ", why);
        watchdogLock->release();
        tool::stopProcess(kServerImage);
        leaveRuntimeFolder();
        return;
      }
      diag::normal("Monitor is NOT alive", "");
      diag::normal("Reset!", "");
      tool::hideNOWaitCommand(programs::workerCommand(programs::word::kReset).c_str());
      watchdogLock->release();
      return;
    }
    platform::sleepMs(kMonitorPollMs);
  }
}

}  // namespace qm::worker
