/*
 * Runs the worker's diagnose mode as a child process whose output goes to a file in the runtime
 * folder, waits up to a minute, then reads that file back as the text of the check. runDiagnosis
 * hands the text to its callback on a detached thread, so the caller never blocks on the worker.
 */
#include "monitor/diagnosis.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "platform/child_process.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "util/diag.h"
#include "util/program_set.h"
#include "util/tool.h"
#include "util/tool_system.h"

namespace qm::monitor {

namespace {

// The check asks every PKCS#11 module about its tokens; a stalled card answers late.
constexpr int kDiagnosisTimeoutMs = 60000;

std::string diagnose() {
  const std::string folder = platform::ensureRuntimeFolder();
  if (folder.empty()) return "The check could not run: no runtime folder.";
  // The process id in the name keeps checks of different processes apart, and any leftover file is
  // removed first so old lines are never read back.
  const std::string out =
      folder + "/diagnosis-" + std::to_string(platform::currentProcessId()) + ".txt";
  std::error_code ignored;
  std::filesystem::remove(out, ignored);
  std::optional<platform::ChildProcess> worker = platform::ChildProcess::start(
      platform::programFolder() + "/" + programs::kWorkerProgram, {programs::word::kDiagnose}, {}, out);
  if (!worker) return "The check could not run: KVLQuillmarkWorker did not start.";
  std::optional<int> status = worker->wait(kDiagnosisTimeoutMs);
  std::ifstream in(out);
  std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(out, ignored);
  // A worker that times out still has whatever it wrote so far returned, with this note added
  // after it.
  if (!status) lines += "The check did not finish within a minute.";
  diag::normal("Diagnosis exit code: ", status ? std::to_string(*status) : "none");
  return lines;
}

}  // namespace

void runDiagnosis(std::function<void(std::string)> done) {
  std::thread([done = std::move(done)] { done(diagnose()); }).detach();
}

}  // namespace qm::monitor
