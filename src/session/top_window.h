// Top-window promotion around an adapter call: windows that appear while the call runs are
// raised above the others, so a PIN dialog of the component is not hidden behind the browser.
// Windows that existed before the start are never touched.
#pragma once

#include <cstdint>

namespace qm::session {

enum class TopWindowMode {
  kComponent,   // only windows of the server process, which hosts the component
  kAllWindows,  // windows of every process
};

// Takes a snapshot of the existing windows, then watches for new ones every 300 ms. The display
// is connected at the first start; without one the start logs one line and nothing is watched.
// Always paired with stopTopWindowPromotion() by one request at a time.
void startTopWindowPromotion(std::uint32_t targetProcessId, TopWindowMode mode);
// Ends the watcher, waits for it and drops the window list.
void stopTopWindowPromotion();

}  // namespace qm::session
