// What the monitor's threads share: the window thread, the keeper, the receivers and the key
// and PrintScreen watchers. Every item is written whole and read by polling.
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
  // Set by the receiver while the user's session is locked or disconnected.
  std::atomic<bool> switchedOut{false};
  std::atomic<bool> debugMode{false};
  std::atomic<int> language{kEnglish};
  // False while the About box is shown (the key sequences are watched only then).
  std::atomic<bool> aboutClosed{true};
};

}  // namespace qm::monitor
