#include "platform/key_state.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/posix/x11/display.h"

namespace qm::platform {

namespace {

using x11::Reply;

// X keysym -> Windows virtual-key code. A keysym of a side-specific modifier adds its generic
// code as well (see vkCodes). Keypad navigation keysyms are left out, so a keypad key reads as
// its digit (the NumLock-on code) from its other keysym.
struct KeysymRange {
  std::uint32_t first;
  std::uint32_t last;
  int firstVk;
};

constexpr KeysymRange kRanges[] = {
    {0x0030, 0x0039, 0x30},  // 0..9
    {0x0041, 0x005A, 0x41},  // A..Z
    {0x0061, 0x007A, 0x41},  // a..z
    {0xFFB0, 0xFFB9, 0x60},  // KP_0..KP_9
    {0xFFBE, 0xFFD5, 0x70},  // F1..F24
    {0xFFAA, 0xFFAF, 0x6A},  // KP_Multiply, Add, Separator, Subtract, Decimal, Divide
};

struct KeysymCode {
  std::uint32_t keysym;
  int vk;
};

constexpr KeysymCode kSingles[] = {
    {0xFF08, 0x08},  // BackSpace
    {0xFF09, 0x09},  // Tab
    {0xFE20, 0x09},  // ISO_Left_Tab
    {0xFF0B, 0x0C},  // Clear
    {0xFF0D, 0x0D},  // Return
    {0xFF8D, 0x0D},  // KP_Enter
    {0xFF13, 0x13},  // Pause
    {0xFF6B, 0x13},  // Break
    {0xFFE5, 0x14},  // Caps_Lock
    {0xFF1B, 0x1B},  // Escape
    {0x0020, 0x20},  // space
    {0xFF80, 0x20},  // KP_Space
    {0xFF55, 0x21},  // Prior (Page Up)
    {0xFF56, 0x22},  // Next (Page Down)
    {0xFF57, 0x23},  // End
    {0xFF50, 0x24},  // Home
    {0xFF51, 0x25},  // Left
    {0xFF52, 0x26},  // Up
    {0xFF53, 0x27},  // Right
    {0xFF54, 0x28},  // Down
    {0xFF60, 0x29},  // Select
    {0xFF62, 0x2B},  // Execute
    {0xFF61, 0x2C},  // Print: the PrintScreen key
    {0xFF15, 0x2C},  // Sys_Req: the same key with Alt
    {0xFF63, 0x2D},  // Insert
    {0xFFFF, 0x2E},  // Delete
    {0xFF6A, 0x2F},  // Help
    {0xFF67, 0x5D},  // Menu (applications key)
    {0xFF7F, 0x90},  // Num_Lock
    {0xFF14, 0x91},  // Scroll_Lock
    {0x003B, 0xBA},  // semicolon
    {0x003D, 0xBB},  // equal
    {0x002C, 0xBC},  // comma
    {0x002D, 0xBD},  // minus
    {0x002E, 0xBE},  // period
    {0x002F, 0xBF},  // slash
    {0x0060, 0xC0},  // grave
    {0x005B, 0xDB},  // bracketleft
    {0x005C, 0xDC},  // backslash
    {0x005D, 0xDD},  // bracketright
    {0x0027, 0xDE},  // apostrophe
    {0x003C, 0xE2},  // less (the extra key of 102-key keyboards)
};

struct Modifier {
  std::uint32_t keysym;
  int generic;
  int specific;
};

constexpr Modifier kModifiers[] = {
    {0xFFE1, 0x10, 0xA0},  // Shift_L
    {0xFFE2, 0x10, 0xA1},  // Shift_R
    {0xFFE3, 0x11, 0xA2},  // Control_L
    {0xFFE4, 0x11, 0xA3},  // Control_R
    {0xFFE9, 0x12, 0xA4},  // Alt_L
    {0xFFE7, 0x12, 0xA4},  // Meta_L
    {0xFFEA, 0x12, 0xA5},  // Alt_R
    {0xFFE8, 0x12, 0xA5},  // Meta_R
    {0xFE03, 0x12, 0xA5},  // ISO_Level3_Shift (AltGr)
    {0xFFEB, 0x5B, 0x5B},  // Super_L
    {0xFFEC, 0x5C, 0x5C},  // Super_R
};

// Mouse buttons are part of the Windows key state too.
struct Button {
  std::uint16_t mask;
  int vk;
};
constexpr Button kButtons[] = {
    {XCB_KEY_BUT_MASK_BUTTON_1, 0x01},  // left
    {XCB_KEY_BUT_MASK_BUTTON_3, 0x02},  // right
    {XCB_KEY_BUT_MASK_BUTTON_2, 0x04},  // middle
};

// Up to two codes of one keysym (generic and side-specific); {0, 0} when it has none.
std::array<std::uint8_t, 2> vkCodes(std::uint32_t keysym) {
  for (const Modifier& m : kModifiers) {
    if (m.keysym == keysym) {
      return {static_cast<std::uint8_t>(m.generic), static_cast<std::uint8_t>(m.specific)};
    }
  }
  for (const KeysymCode& s : kSingles) {
    if (s.keysym == keysym) return {static_cast<std::uint8_t>(s.vk), 0};
  }
  for (const KeysymRange& r : kRanges) {
    if (keysym >= r.first && keysym <= r.last) {
      return {static_cast<std::uint8_t>(r.firstVk + static_cast<int>(keysym - r.first)), 0};
    }
  }
  return {0, 0};
}

// The codes of the first keysym that has any.
std::array<std::uint8_t, 2> keyCodes(std::span<const std::uint32_t> keysyms) {
  for (std::uint32_t keysym : keysyms) {
    auto vks = vkCodes(keysym);
    if (vks[0] != 0) return vks;
  }
  return {0, 0};
}

bool isButtonCode(int vk) {
  return std::any_of(std::begin(kButtons), std::end(kButtons),
                     [vk](const Button& b) { return b.vk == vk; });
}

class X11KeyState final : public KeyState {
 public:
  X11KeyState(x11::Connection connection, xcb_window_t root)
      : connection_(std::move(connection)), root_(root) {
    loadMapping();
  }

  bool isDown(int virtualKey) override {
    if (virtualKey <= 0 || virtualKey > 254) return false;
    if (isButtonCode(virtualKey)) {
      std::uint16_t mask = buttonMask();
      for (const Button& b : kButtons) {
        if (b.vk == virtualKey) return (mask & b.mask) != 0;
      }
      return false;
    }
    std::array<std::uint8_t, 32> keys{};
    if (!keymap(keys)) return false;
    for (int code = 0; code < 256; ++code) {
      if ((keys[code / 8] >> (code % 8) & 1) == 0) continue;
      const auto& vks = codes_[code];
      if (vks[0] == virtualKey || vks[1] == virtualKey) return true;
    }
    return false;
  }

  std::vector<int> downKeys() override {
    std::vector<int> down;
    std::uint16_t mask = buttonMask();
    for (const Button& b : kButtons) {
      if ((mask & b.mask) != 0) down.push_back(b.vk);
    }
    std::array<std::uint8_t, 32> keys{};
    if (keymap(keys)) {
      for (int code = 0; code < 256; ++code) {
        if ((keys[code / 8] >> (code % 8) & 1) == 0) continue;
        for (std::uint8_t vk : codes_[code]) {
          if (vk != 0) down.push_back(vk);
        }
      }
    }
    std::sort(down.begin(), down.end());
    down.erase(std::unique(down.begin(), down.end()), down.end());
    return down;
  }

  bool connected() const override { return xcb_connection_has_error(connection_.get()) == 0; }

 private:
  // Reads the keyboard mapping again when the server says it changed (a tool that types a
  // keysym the keyboard lacks remaps a spare key code for it).
  void refreshMapping() {
    bool changed = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_.get())) {
      if ((event->response_type & 0x7F) == XCB_MAPPING_NOTIFY) changed = true;
      std::free(event);
    }
    if (changed) loadMapping();
  }

  void loadMapping() {
    for (auto& entry : codes_) entry = {0, 0};
    const xcb_setup_t* setup = xcb_get_setup(connection_.get());
    int first = setup->min_keycode;
    int count = setup->max_keycode - setup->min_keycode + 1;
    if (count <= 0) return;
    Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
        connection_.get(),
        xcb_get_keyboard_mapping(connection_.get(), static_cast<xcb_keycode_t>(first),
                                 static_cast<std::uint8_t>(count)),
        nullptr));
    if (!reply || reply->keysyms_per_keycode == 0) return;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
    int perCode = reply->keysyms_per_keycode;
    int total = xcb_get_keyboard_mapping_keysyms_length(reply.get());
    for (int i = 0; i < count && (i + 1) * perCode <= total; ++i) {
      codes_[first + i] = keyCodes(std::span(keysyms + i * perCode, perCode));
    }
  }

  bool keymap(std::array<std::uint8_t, 32>& keys) {
    if (!connected()) return false;
    refreshMapping();
    Reply<xcb_query_keymap_reply_t> reply(
        xcb_query_keymap_reply(connection_.get(), xcb_query_keymap(connection_.get()), nullptr));
    if (!reply) return false;
    std::copy(std::begin(reply->keys), std::end(reply->keys), keys.begin());
    return true;
  }

  std::uint16_t buttonMask() {
    if (!connected()) return 0;
    Reply<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(
        connection_.get(), xcb_query_pointer(connection_.get(), root_), nullptr));
    return reply ? reply->mask : 0;
  }

  x11::Connection connection_;
  xcb_window_t root_;
  std::array<std::array<std::uint8_t, 2>, 256> codes_{};
};

}  // namespace

std::vector<int> virtualKeysOfKey(std::span<const std::uint32_t> keysyms) {
  std::vector<int> out;
  for (std::uint8_t vk : keyCodes(keysyms)) {
    if (vk != 0 && (out.empty() || out.back() != vk)) out.push_back(vk);
  }
  return out;
}

std::unique_ptr<KeyState> KeyState::open(std::string* why) {
  int screenNumber = 0;
  x11::Connection connection = x11::connect(&screenNumber, why);
  if (!connection) return nullptr;
  xcb_window_t root = x11::screenOf(connection.get(), screenNumber)->root;
  return std::make_unique<X11KeyState>(std::move(connection), root);
}

}  // namespace qm::platform
