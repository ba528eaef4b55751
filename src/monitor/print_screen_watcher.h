// Watches the PrintScreen key while the "screenshot on PrintScreen" switch is on and calls back
// once per press, however long the key is held.
#pragma once

#include <atomic>
#include <functional>

#include "monitor/key_watch.h"

namespace qm::monitor {

inline constexpr int kPrintScreenPollMs = 10;
// While the switch is off only the switch is looked at, ten times a second: a user cannot switch
// it on and press PrintScreen within that, and an idle monitor then wakes 10 times a second
// instead of 100.
inline constexpr int kSwitchedOffPollMs = 100;

class PrintScreenWatcher {
 public:
  // `enabled` is polled (it must outlive the watcher), the key every 10 ms while it is on;
  // `onPress` runs on the watcher's thread, typically screenshotWithNotice.
  PrintScreenWatcher(const std::atomic<bool>& enabled, std::function<void()> onPress)
      : enabled_(enabled), onPress_(std::move(onPress)) {}

  // Starts the thread; false when the session has no key state (logged once) or it runs.
  bool start();
  void stop() { thread_.stop(); }

 private:
  const std::atomic<bool>& enabled_;
  std::function<void()> onPress_;
  PollingThread thread_;
};

}  // namespace qm::monitor
