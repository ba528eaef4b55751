/*
 * Opens the desktop key state and runs a caller's polling pass on a thread that owns it, until
 * stopped or until the display connection drops. sleepUnlessStopped lets a pass wait while
 * delaying a stop by at most one 100 ms step.
 */
#include "monitor/key_watch.h"

#include <algorithm>
#include <string>

#include "platform/clock.h"
#include "util/diag.h"

namespace qm::monitor {

std::unique_ptr<platform::KeyState> openKeyState() {
  // Static and exchanged, so the missing-key-state warning is logged once per process, even with
  // callers on several threads.
  static std::atomic<bool> logged{false};
  std::string why;
  std::unique_ptr<platform::KeyState> keys = platform::KeyState::open(&why);
  if (!keys && !logged.exchange(true)) diag::warning("Key state: ", why + ", keys not watched");
  return keys;
}

bool PollingThread::start(Pass pass) {
  if (thread_.joinable()) return false;
  std::unique_ptr<platform::KeyState> keys = openKeyState();
  if (!keys) return false;
  stop_ = false;
  thread_ = std::thread([this, pass = std::move(pass), keys = std::move(keys)] {
    while (!stop_.load()) {
      if (!keys->connected()) {
        diag::warning("Key state: ", "X display connection lost, keys not watched");
        return;
      }
      pass(*keys, stop_);
    }
  });
  return true;
}

void PollingThread::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

bool sleepUnlessStopped(int ms, const std::atomic<bool>& stop) {
  // Steps of at most 100 ms keep the stop quick without waking often.
  while (ms > 0 && !stop.load()) {
    int step = std::min(ms, 100);
    platform::sleepMs(step);
    ms -= step;
  }
  return !stop.load();
}

}  // namespace qm::monitor
