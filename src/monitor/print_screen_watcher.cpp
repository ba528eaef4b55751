#include "monitor/print_screen_watcher.h"

namespace qm::monitor {

namespace {

bool printScreenDown(platform::KeyState& keys) {
  return keys.isDown(platform::kVkPrint) || keys.isDown(platform::kVkSnapshot);
}

}  // namespace

bool PrintScreenWatcher::start() {
  return thread_.start([this](platform::KeyState& keys, const std::atomic<bool>& stop) {
    if (!enabled_.load(std::memory_order_relaxed)) {
      sleepUnlessStopped(kSwitchedOffPollMs, stop);
      return;
    }
    // One call per press: then wait for the key to be let go.
    for (bool first = true; printScreenDown(keys) && !stop.load(); first = false) {
      if (first) {
        if (onPress_) onPress_();
      } else {
        sleepUnlessStopped(kPrintScreenPollMs, stop);
      }
    }
    sleepUnlessStopped(kPrintScreenPollMs, stop);
  });
}

}  // namespace qm::monitor
