// The polling thread of the PrintScreen watcher (the one global key the monitor watches), and
// the one log line of a session without global key state.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "platform/key_state.h"

namespace qm::monitor {

// Opens the desktop's key state. Where there is none (Wayland-only session, no display) the
// first caller in the process logs one Warning line "Key state: " with the reason; null then.
std::unique_ptr<platform::KeyState> openKeyState();

// A thread that runs `pass` until stopped. `pass` gets the key state and the stop flag and
// returns after one round of polling (its own sleeps included); it is called again at once.
class PollingThread {
 public:
  using Pass = std::function<void(platform::KeyState&, const std::atomic<bool>& stop)>;

  PollingThread() = default;
  PollingThread(const PollingThread&) = delete;
  PollingThread& operator=(const PollingThread&) = delete;
  ~PollingThread() { stop(); }

  // False when there is no key state (logged once) or the thread already runs.
  bool start(Pass pass);
  // Asks the thread to end and waits for it.
  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sleeps about `ms` in short steps; false when `stop` was set meanwhile.
bool sleepUnlessStopped(int ms, const std::atomic<bool>& stop);

}  // namespace qm::monitor
