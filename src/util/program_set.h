// The programs of the set and the names they find each other by: images, channels, locks, the
// shared data folder and the worker's command words. Each name is written here once, so that a
// renamed program or word cannot leave one of its callers behind.
#pragma once

#include <string>

namespace qm::programs {

// The server: its program name also names its log section, tool tip and shared data folder.
inline constexpr char kServerProgram[] = "KVLQuillmark";
inline constexpr char kServerImage[] = "KVLQuillmark.exe";
inline constexpr char kMonitorImage[] = "KVLQuillmarkMonitor.exe";
inline constexpr char kWorkerProgram[] = "KVLQuillmarkWorker";
inline constexpr char kWorkerImage[] = "KVLQuillmarkWorker.exe";

// The folder below the shared data root that the set keeps its files in.
inline constexpr const char* kSharedDataFolder = kServerProgram;
// The monitor's note of its desktop session, in the runtime folder.
inline constexpr char kMonitorSessionRecord[] = "KVLQuillmarkMonitor.session";
// The monitor's list of the browser stores it offered the roots to, in the user's config folder;
// the worker's removal of the roots forgets it.
inline constexpr char kRootsOfferedMarker[] = "RootCertificatesOffered";

// Channels: each program listens on its image's name, the monitor's keeper and the watchdog on
// names of their own.
inline constexpr const char* kServerChannel = kServerImage;
inline constexpr const char* kMonitorWindowChannel = kMonitorImage;
inline constexpr char kMonitorChannel[] = "KVLMonitor";
inline constexpr char kWatchdogChannel[] = "KVLQuillmarkWatchdog";

// Per-user locks: one monitor, one watchdog, one control word of the worker at a time.
inline constexpr const char* kMonitorLock = kMonitorImage;
inline constexpr const char* kWatchdogLock = kWatchdogChannel;
inline constexpr char kWorkerLock[] = "QuillmarkWorker";
// The names the monitor and the worker sign their instructions with.
inline constexpr const char* kMonitorSender = kMonitorImage;
inline constexpr char kWorkerSender[] = "QuillmarkWorker";

// The worker's command words (the worker's own table classifies them).
namespace word {
inline constexpr char kStart[] = "-start";
inline constexpr char kStop[] = "-stop";
inline constexpr char kRestart[] = "-restart";
inline constexpr char kAllStop[] = "-allstop";
inline constexpr char kReset[] = "-reset";
inline constexpr char kMonitorStart[] = "-monitorstart";
inline constexpr char kWatchdog[] = "-watchdog";
inline constexpr char kImportRootCACert[] = "-importRootCACert";
inline constexpr char kCheckRootCACert[] = "-checkRootCACert";
inline constexpr char kRemoveRootCACert[] = "-removeRootCACert";
// The package's scripts, as root: "<word> shared" or "<word> all".
inline constexpr char kRemoveSystemRootCACert[] = "-removeSystemRootCACert";
inline constexpr char kSharedRoots[] = "shared";
inline constexpr char kAllRoots[] = "all";
inline constexpr char kDiagnose[] = "-diagnose";
inline constexpr char kUninstallDetect[] = "-uninstalldetect";
inline constexpr char kDelete[] = "-delete";
inline constexpr char kKeyToByte[] = "-KeyToByte";
}  // namespace word

// "KVLQuillmarkWorker.exe -watchdog": the command line that starts the worker with one word.
inline std::string workerCommand(const char* commandWord) {
  return std::string(kWorkerImage) + " " + commandWord;
}

}  // namespace qm::programs
