/*
 * Runs one command word per invocation. classifyCommand maps the text to a Command through kWords,
 * and runWorker takes the worker lock only for the control words. dispatch then performs the
 * command. The control words start, stop, restart or reset the monitor, server and watchdog. The
 * other words call the certificate, uninstall, delete and key routines declared in worker.h, which
 * may set an exit code or ask for self-deletion through the shared RunState.
 */
#include "worker/worker.h"
#include "platform/paths.h"
#include "util/tool_system.h"

#include "platform/clock.h"
#include "platform/self_delete.h"
#include "util/build_info.h"
#include "util/diag.h"
#include "util/ipc_message.h"
#include "util/program_set.h"
#include "util/tool.h"
#include "worker/run_state.h"

namespace qm::worker {

namespace {

constexpr int kLockWaitMs = 200;
constexpr int kLockRetryMs = 500;
// Gives up to 11 attempts, with a 500 ms pause between attempts; if every 200 ms wait runs out,
// that is about 11×200 + 10×500 = 7.2 s before giving up.
constexpr int kLockRetries = 10;
constexpr int kAfterWatchdogStopMs = 500;
constexpr int kSelfDeleteDelaySeconds = 2;

// With prefix false the word must equal the whole text, ignoring case; with prefix true the text
// must begin with the word exactly, so arguments may follow it.
struct CommandWord {
  const char* word;
  Command command;
  bool prefix;
};

// Scanned in order and the first match wins, so a whole word listed earlier takes precedence over
// any prefix word below it.
constexpr CommandWord kWords[] = {
    {programs::word::kStart, Command::kStart, false},
    {programs::word::kStop, Command::kStop, false},
    {programs::word::kRestart, Command::kRestart, false},
    {programs::word::kAllStop, Command::kAllStop, false},
    {programs::word::kReset, Command::kReset, false},
    {programs::word::kMonitorStart, Command::kMonitorStart, false},
    {programs::word::kWatchdog, Command::kWatchdog, false},
    {programs::word::kImportRootCACert, Command::kImportRootCACert, false},
    {programs::word::kCheckRootCACert, Command::kCheckRootCACert, false},
    {programs::word::kRemoveRootCACert, Command::kRemoveRootCACert, false},
    {programs::word::kDiagnose, Command::kDiagnose, false},
    {programs::word::kRemoveSystemRootCACert, Command::kRemoveSystemRootCACert, true},
    {programs::word::kUninstallDetect, Command::kUninstallDetect, true},
    {programs::word::kDelete, Command::kDelete, true},
    {programs::word::kKeyToByte, Command::kKeyToByte, true},
};

// The monitor runs: instruct it; it does not: start it (it starts the server itself).
void startOrInstruct(const char* instruction) {
  if (tool::isRunning(kMonitorImage)) {
    ipc::sendMessage(ipc::kMonitorWindowChannel, instruction);
  } else {
    tool::hideNOWaitCommand(kMonitorImage);
  }
}

void stopAll() {
  diag::normal("Stop area", "");
  // The watchdog goes first, so that stopping the monitor does not make it reset the set.
  ipc::sendMessage(ipc::kWatchdogChannel, ipc::kSuicide);
  // The pause gives the watchdog time to act on its message before the monitor it guards is
  // stopped.
  platform::sleepMs(kAfterWatchdogStopMs);
  tool::stopProcess(kMonitorImage);
  tool::stopProcess(kServerImage);
}

bool takeWorkerLock(RunState& run) {
  for (int attempt = 0; attempt <= kLockRetries; ++attempt) {
    // The first attempt does not wait; only retries pause.
    if (attempt > 0) platform::sleepMs(kLockRetryMs);
    run.workerLock = tool::getMutexLock(kWorkerLock, kLockWaitMs);
    if (run.workerLock) return true;
  }
  diag::normal("Get mutex lock time out", "");
  return false;
}

void dispatch(RunState& run, Command command, const std::string& text) {
  switch (command) {
    case Command::kStart:
      startOrInstruct(ipc::kStart);
      break;
    case Command::kStop:
      ipc::sendMessage(ipc::kMonitorWindowChannel, ipc::kStop);
      break;
    case Command::kRestart:
      startOrInstruct(ipc::kRestart);
      break;
    case Command::kAllStop:
      stopAll();
      break;
    case Command::kReset:
      // Reset relaunches the monitor and then a fresh worker running the watchdog word, neither
      // waited for, so this run returns while they start.
      stopAll();
      tool::hideNOWaitCommand(kMonitorImage);
      diag::normal("Reset complete", "");
      tool::hideNOWaitCommand(programs::workerCommand(programs::word::kWatchdog).c_str());
      break;
    case Command::kMonitorStart:
      // Serialised with the other control words; starts a monitor only where none runs.
      if (tool::isRunning(kMonitorImage)) {
        diag::normal("Monitor start: ", "Already running");
      } else {
        tool::hideNOWaitCommand(kMonitorImage);
      }
      break;
    case Command::kWatchdog:
      runWatchdog(run);
      break;
    case Command::kImportRootCACert:
      importRootCertificates();
      break;
    case Command::kCheckRootCACert:
      // Setting exitCode makes runWorker return straight after dispatch.
      run.exitCode = checkRootCertificates();
      break;
    case Command::kRemoveRootCACert:
      run.exitCode = removeRootCertificates();
      break;
    case Command::kRemoveSystemRootCACert:
      run.exitCode = removeSystemRootCertificates(text);
      break;
    case Command::kDiagnose:
      run.exitCode = diagnose();
      break;
    case Command::kUninstallDetect:
      runUninstallDetect(run, text);
      break;
    case Command::kDelete:
      runDelete(run, text);
      break;
    case Command::kKeyToByte:
      runKeyToByte(text);
      break;
    case Command::kNone:
      break;
  }
}

}  // namespace

Command classifyCommand(std::string_view text) {
  for (const CommandWord& entry : kWords) {
    // Example: a text beginning with the delete word followed by a path matches its prefix entry,
    // while the same text would never equal a whole word.
    if (entry.prefix ? text.starts_with(entry.word) : tool::equalsNoCase(text, entry.word)) {
      return entry.command;
    }
  }
  return Command::kNone;
}

bool takesWorkerLock(Command command) {
  switch (command) {
    case Command::kStart:
    case Command::kStop:
    case Command::kRestart:
    case Command::kAllStop:
    case Command::kReset:
    case Command::kMonitorStart:
      return true;
    default:
      return false;
  }
}

int runWorker(const std::string& commandText) {
  RunState run;
  run.programFolder = platform::programFolder();
  run.instanceName = "QuillmarkWorker-" + tool::instanceTag();
  ipc::setSenderName(kSenderName);
  run.loggingUp = diag::setLog(kProgramName);
  diag::normal("Compile time: ", std::string(build::date()) + " " + build::time());
  diag::normal("Command: ", commandText);

  Command command = classifyCommand(commandText);
  // When the lock cannot be taken nothing is dispatched, exitCode stays empty, and the run ends
  // with 0 after its normal cleanup.
  if (!takesWorkerLock(command) || takeWorkerLock(run)) dispatch(run, command, commandText);
  // An early return skips the lock release, leaving the runtime folder, self-deletion and stopping
  // the debug listener.
  if (run.exitCode) return *run.exitCode;

  if (run.workerLock) run.workerLock->release();
  // Runs after the lock is released, and only for the all-stop word, once its processes have been
  // stopped.
  if (command == Command::kAllStop) leaveRuntimeFolder();
  if (run.selfDelete) platform::scheduleSelfDelete(kSelfDeleteDelaySeconds);
  run.debugListener.stop();
  return 0;
}

}  // namespace qm::worker
