#include "session/top_window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/windows_list.h"
#include "util/diag.h"

namespace qm::session {
namespace {

using platform::WindowId;

constexpr std::size_t kMaxTitleCharacters = 512;
constexpr auto kWatchCycle = std::chrono::milliseconds(300);

// Input-method windows come and go with every text field; raising them would hide the dialog.
bool isInputMethodWindow(const std::string& title) {
  return title == "MSCTFIME UI" || title == "Default IME";
}

// Connected at the first start and kept; dropped when the X server went away.
std::unique_ptr<platform::DesktopWindows> gDesktop;

std::uint32_t gTargetProcessId = 0;
TopWindowMode gMode = TopWindowMode::kComponent;
// The list keeps its grown capacity for later runs.
std::size_t gCapacity = 256;
std::vector<WindowId> gWindows;
int gPhase = 0;
std::atomic<bool> gStop{false};
std::thread gWatcher;
// Wakes the watcher's pause at a stop, so the answer does not wait out the cycle.
std::mutex gPauseMutex;
std::condition_variable gPause;

// Visits one top-level window; false stops the enumeration.
bool visit(const platform::TopLevelWindow& window) {
  if (window.processId != gTargetProcessId && gMode == TopWindowMode::kComponent) return true;
  if (gWindows.size() >= gCapacity) {
    try {
      gWindows.reserve(gCapacity * 2);
    } catch (const std::bad_alloc&) {
      diag::error("Resizing WNDListSize failed", "");
      return false;
    }
    gCapacity *= 2;
    diag::normal("Resize WNDListSize to ", static_cast<long long>(gCapacity));
  }
  if (gPhase == 2) {
    if (std::find(gWindows.begin(), gWindows.end(), window.id) != gWindows.end()) return true;
    const std::string title = gDesktop->title(window.id, kMaxTitleCharacters);
    if (!isInputMethodWindow(title)) {
      diag::normal("Set UI top: ", title);
      gDesktop->makeTopmost(window.id);
      diag::normal("Set UI top: ", "Complete");
    }
  }
  gWindows.push_back(window.id);
  return true;
}

void enumerate() {
  // The snapshot holds every window that exists, shown or not: one made hidden before the call
  // and shown during it is not new.
  for (const platform::TopLevelWindow& window : gDesktop->list(gPhase == 1)) {
    if (!visit(window)) return;
  }
}

void watch() {
  gPhase = 2;
  for (;;) {
    {
      std::unique_lock lock(gPauseMutex);
      gPause.wait_for(lock, kWatchCycle, [] { return gStop.load(); });
    }
    if (gStop.load()) return;
    enumerate();
    if (gStop.load()) return;
  }
}

// The display, connected now if it is not yet (or no longer); null without one.
platform::DesktopWindows* desktop() {
  if (gDesktop && !gDesktop->connected()) gDesktop.reset();
  if (!gDesktop) {
    std::string why;
    gDesktop = platform::DesktopWindows::connect(&why);
    if (!gDesktop) diag::warning("Set UI top: ", "No X display, " + why);
  }
  return gDesktop.get();
}

}  // namespace

void startTopWindowPromotion(std::uint32_t targetProcessId, TopWindowMode mode) {
  if (desktop() == nullptr) return;
  gTargetProcessId = targetProcessId;
  gMode = mode;
  try {
    gWindows.clear();
    gWindows.reserve(gCapacity);
  } catch (const std::bad_alloc&) {
    QM_ALLOCATION_FAILURE();
    return;
  }
  gPhase = 1;
  enumerate();
  gStop.store(false);
  try {
    gWatcher = std::thread(watch);
  } catch (const std::system_error&) {
    // Without a watcher the call runs unpromoted.
  }
}

void stopTopWindowPromotion() {
  {
    std::lock_guard lock(gPauseMutex);
    gStop.exchange(true);
  }
  gPause.notify_all();
  if (gWatcher.joinable()) gWatcher.join();
  std::vector<WindowId>().swap(gWindows);
  gMode = TopWindowMode::kComponent;
}

}  // namespace qm::session
