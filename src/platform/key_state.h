// Global keyboard (and mouse button) state of the desktop session, in Windows virtual-key codes,
// read from the X server. One object is one display connection, used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qm::platform {

class KeyState {
 public:
  // Connects to the display named by $DISPLAY. nullptr when there is no X display (no
  // $DISPLAY, a Wayland-only session, a server that refuses us); `why` then says so in one
  // line.
  static std::unique_ptr<KeyState> open(std::string* why);

  virtual ~KeyState() = default;

  // True while the key of that virtual-key code (1..254) is held down. False for a code no key
  // of the keyboard gives, and once the display connection is lost.
  virtual bool isDown(int virtualKey) = 0;

  // The codes of every key held down, ascending. A held side-specific modifier also reports its
  // generic code (left Shift: 0x10 and 0xA0), as the Windows key state does.
  virtual std::vector<int> downKeys() = 0;

  // False once the display connection is lost.
  virtual bool connected() const = 0;
};

// The Windows virtual-key codes of a key a window of ours received, from the keysyms of its key
// code in level order (X keysyms, which xkbcommon shares): the first keysym that has a code names
// the key (its unshifted meaning). A side-specific modifier gives its generic code first, then
// its own (left Shift: 0x10, 0xA0), as the Windows key state has both. Empty for a key that has
// no code.
std::vector<int> virtualKeysOfKey(std::span<const std::uint32_t> keysyms);

// Windows virtual-key codes used by the monitor.
inline constexpr int kVkPrint = 0x2A;
inline constexpr int kVkSnapshot = 0x2C;

}  // namespace qm::platform
