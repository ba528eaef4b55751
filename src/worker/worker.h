// KVLQuillmarkWorker: one command word per run. It starts, stops, restarts and resets the program
// set, stands as the watchdog of the monitor, detects an uninstall, removes an installation
// folder, installs the system's root certificates and turns key files into byte arrays.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "util/program_set.h"
#include "util/result_codes.h"

namespace qm::worker {

inline constexpr const char* kProgramName = programs::kWorkerProgram;
inline constexpr const char* kSenderName = programs::kWorkerSender;
using programs::kMonitorImage;
using programs::kMonitorLock;
using programs::kMonitorSessionRecord;
using programs::kServerImage;
using programs::kWatchdogLock;
using programs::kWorkerLock;

enum class Command {
  kNone,
  kStart,
  kStop,
  kRestart,
  kAllStop,
  kReset,
  kMonitorStart,
  kWatchdog,
  kImportRootCACert,
  kCheckRootCACert,
  kRemoveRootCACert,
  kRemoveSystemRootCACert,
  kUninstallDetect,
  kDelete,
  kKeyToByte,
  kDiagnose,
};

// Whole words match the entire text without regard to case; prefix words must begin it exactly.
// The set has ended: the monitor's note, the debug-mode event and whatever else of the set is
// left in the runtime folder go.
void leaveRuntimeFolder();

Command classifyCommand(std::string_view text);
// The six control words run under the worker lock.
bool takesWorkerLock(Command command);

// Uninstall detection: the text after the word split at spaces, fragments without ".exe" joined
// to the ones that follow, up to and including the next one with ".exe" (or the last).
std::vector<std::string> uninstallArguments(std::string_view text, std::size_t* fragments);

// Breadth-first listing of the files under `folder` whose names match the pattern ('*' only),
// the pattern applying to folders as well. nullopt (logged) when a folder cannot be read; a
// pattern that matches nothing gives an empty list.
std::optional<std::vector<std::string>> listFiles(const std::string& folder,
                                                  std::string_view pattern);
bool patternMatches(std::string_view pattern, std::string_view name);

// "byte RSAKey[] = { 0x41, 0x42};" (ECKey unless the name contains "_RSA.").
std::string keyToByteText(std::string_view fileName, std::string_view content);

// Runs the command text (the arguments joined by single spaces); the program's exit code.
int runWorker(const std::string& commandText);

// ---- parts of the run (worker.cpp calls them) ----
struct RunState;
void runWatchdog(RunState& run);
void runUninstallDetect(RunState& run, const std::string& commandText);
void runDelete(RunState& run, const std::string& commandText);
void runKeyToByte(const std::string& commandText);
void importRootCertificates();
// "-checkRootCACert": one line per store on standard output; 0 when every store trusts both
// roots, 1 otherwise.
int checkRootCertificates();
// One store of this user and whether it trusts this user's roots ("NSS database /h/.pki/nssdb:
// missing RSA").
struct RootTrust {
  std::string line;
  bool trusted = false;
};
// Every store the import writes; nullopt when this user has no roots yet.
std::optional<std::vector<RootTrust>> rootTrust();
// "-diagnose": one line with a verdict per thing a page needs or a user sees on standard
// output; 0 when everything a page needs is in place.
int diagnose();
// "-removeRootCACert": this product's roots out of every store the import writes; 0 when none
// is left there.
int removeRootCertificates();
// "-removeSystemRootCACert shared|all", for the package's scripts run as root: the roots that
// installations of earlier versions shared (by their files' SHA-256), or every root file of
// ours, out of the system store, its bundle and its hooks' stores. 0 when none of those is left.
int removeSystemRootCertificates(const std::string& commandText);

}  // namespace qm::worker
