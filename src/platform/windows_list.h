// The desktop's top-level windows through X11: listing them with their process, reading titles
// and keeping a window above the others. EWMH where a window manager provides it (the managed
// client list, _NET_WM_PID, _NET_WM_NAME, _NET_WM_STATE_ABOVE); without one, the root's mapped
// children. A lost X server makes the calls return nothing, never ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qm::platform {

using WindowId = std::uint32_t;

struct TopLevelWindow {
  WindowId id = 0;
  // _NET_WM_PID when WM_CLIENT_MACHINE names this host; 0 (no process of ours) otherwise.
  std::uint32_t processId = 0;
};

class DesktopWindows {
 public:
  // Connects to the display named by DISPLAY. nullptr when there is none (unset, a Wayland
  // session without Xwayland, the server unreachable); `why` then says which.
  static std::unique_ptr<DesktopWindows> connect(std::string* why = nullptr);

  DesktopWindows(const DesktopWindows&) = delete;
  DesktopWindows& operator=(const DesktopWindows&) = delete;
  ~DesktopWindows();

  // False once the connection to the X server broke.
  bool connected() const;

  // Every top-level window shown, bottom to top where the window manager tells the order. With
  // `withHidden`, also every one that exists unmapped (made hidden, or withdrawn), after them.
  std::vector<TopLevelWindow> list(bool withHidden = false);

  // _NET_WM_NAME, else WM_NAME, as UTF-8 cut to `maxCharacters` characters; "" when none.
  std::string title(WindowId window, std::size_t maxCharacters);

  // Keeps the window above the others without moving or resizing it.
  void makeTopmost(WindowId window);

  struct Connection;

 private:
  explicit DesktopWindows(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

}  // namespace qm::platform
