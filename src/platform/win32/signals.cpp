#include "platform/signals.h"

#include "platform/win32/internal.h"

namespace qm::platform {

namespace {

// Auto-reset: requests that come together are taken as one.
HANDLE stopEvent() {
  static const HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return event;
}

// Ctrl+C, Ctrl+Break and the console's close: the console's own stop requests.
BOOL WINAPI onConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::SetEvent(stopEvent());
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

bool installStopSignals() {
  static const bool installed =
      stopEvent() != nullptr && ::SetConsoleCtrlHandler(onConsoleControl, TRUE) != 0;
  return installed;
}

bool waitStopSignal(int timeoutMs) {
  HANDLE event = stopEvent();
  if (event == nullptr) return false;
  DWORD wait = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  return ::WaitForSingleObject(event, wait) == WAIT_OBJECT_0;
}

void raiseStopRequest() {
  if (HANDLE event = stopEvent()) ::SetEvent(event);
}

}  // namespace qm::platform
