// The monitor's process-wide state. The window thread, the keeper, the receivers and the key
// and PrintScreen watchers share it; every item is written whole and read by polling.
#pragma once

#include <atomic>

#include "monitor/languages.h"

namespace qm::monitor {

// What the keeper is to do with the server.
inline constexpr int kDesiredRun = 1;
inline constexpr int kDesiredStop = 2;
inline constexpr int kDesiredRestart = 3;

struct State {
  std::atomic<int> desiredState{kDesiredRun};
  // False while a restart is stopping the server; the keeper waits for true.
  std::atomic<bool> keeperGate{true};
  // Counts the Starts and Restarts asked for: each begins a new run of restarts at attempt 0.
  std::atomic<unsigned> startRequests{0};
  // The keeper has the server running: chooses icon and menu.
  std::atomic<bool> running{false};
  // The next start notice reads "restarted".
  std::atomic<bool> restartNotice{false};
  std::atomic<bool> debugMode{false};
  // Settings "isScreenShot", "silentmode", "autocheckupdate".
  std::atomic<bool> screenshotOnPrint{false};
  std::atomic<bool> silentMode{false};
  std::atomic<bool> autoCheckUpdate{true};
  std::atomic<int> language{kEnglish};
  // False while the About box is shown (the key sequences are watched only then).
  std::atomic<bool> aboutClosed{true};
};

State& state();

// Where the settings file, the PrintScreen screenshot, the key sequences and the update check
// plug in. Each is optional; main() sets them before runMonitor().
struct Hooks {
  void (*loadSettings)() = nullptr;             // start-up, before the keeper starts
  void (*saveSettings)() = nullptr;             // after each flip of a setting
  void (*startPrintScreenWatcher)() = nullptr;  // start-up: a detached thread of its own
  void (*aboutFirstOpened)() = nullptr;         // the key sequences
  void (*aboutKey)(int virtualKey, bool down) = nullptr;  // a key the open About box received
  void (*updateCheck)() = nullptr;              // command 61017, on the window thread
};

Hooks& hooks();

}  // namespace qm::monitor
