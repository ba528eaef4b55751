/*
 * Turns zero-terminated code arrays into key sequences and matches typed keys against them.
 * KeySequenceWatcher passes on only the releases of keys whose press it saw. KeySequenceMatcher
 * keeps a short history of those releases and fires the action of the first sequence the history
 * ends with. Sequences are loaded only by the first start call that finds the matcher empty.
 */
#include "monitor/key_sequence.h"

#include <algorithm>
#include <cstdio>

#include "util/diag.h"

namespace qm::monitor {

namespace {

// Letters and digits are their ASCII capitals; 0x25..0x28 are the arrow keys.
constexpr std::uint32_t kSequence12[] = {'Q', 'U', 'I', 'L', 'L', 'M', 'A',
                                         'R', 'K', 'L', 'O', 'G', 0};
constexpr std::uint32_t kSequence6[] = {0x26, 0x26, 0x28, 0x28, 0x25, 0x27, 0};
constexpr std::uint32_t kSequence10[] = {'D', 'E', 'B', 'U', 'G', '2', '0', '2', '4', 'Z', 0};

// Each span covers its array's terminating zero too; makeSequence cuts the codes at that zero.
constexpr std::span<const std::uint32_t> kBuiltIn[] = {kSequence12, kSequence6, kSequence10};

}  // namespace

std::span<const std::span<const std::uint32_t>> builtInSequences() {
  return kBuiltIn;
}

std::optional<KeySequence> makeSequence(std::span<const std::uint32_t> codes,
                                        std::function<void()> action) {
  auto end = std::find(codes.begin(), codes.end(), 0u);
  // The count leaves out the zero; a span holding no zero counts all of its codes.
  if (static_cast<std::size_t>(end - codes.begin()) > kMaxSequenceCodes) {
    diag::error(" Init cheat code error, input too long", "");
    return std::nullopt;
  }
  return KeySequence{std::vector<std::uint32_t>(codes.begin(), end), std::move(action)};
}

bool KeySequenceMatcher::press(std::uint32_t code) {
  history_.push_back(code);
  while (history_.size() > kKeyHistorySize) history_.pop_front();
  for (const KeySequence& sequence : sequences_) {
    const auto& codes = sequence.codes;
    if (codes.empty() || history_.size() < codes.size()) continue;
    // A 6-code sequence is compared with the last 6 of up to 16 presses; clearing the history
    // keeps those presses from counting toward another match.
    if (std::equal(codes.begin(), codes.end(), history_.end() - codes.size())) {
      history_.clear();
      if (sequence.action) sequence.action();
      return true;
    }
  }
  return false;
}

bool KeySequenceWatcher::start(std::span<const std::span<const std::uint32_t>> sequences) {
  if (!matcher_.empty()) return false;
  for (auto codes : sequences) {
    // A refused sequence is skipped while the others still load, and every loaded sequence shares
    // the same action.
    if (auto sequence = makeSequence(codes, action_)) matcher_.add(std::move(*sequence));
  }
  return true;
}

void KeySequenceWatcher::keyEvent(int virtualKey, bool down) {
  // Codes outside 1..254 are dropped before they reach the held list or the history.
  if (virtualKey < 1 || virtualKey > 254) return;
  auto held = std::find(held_.begin(), held_.end(), virtualKey);
  if (down) {
    // Held already: its release went to another window; this is a new press.
    if (held == held_.end()) held_.push_back(virtualKey);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(virtualKey));
    diag::normal("User pressed: ", hex);
    return;
  }
  // A release whose press the box did not see (pressed elsewhere) is no key press of the box.
  if (held == held_.end()) return;
  held_.erase(held);
  matcher_.press(static_cast<std::uint32_t>(virtualKey));
}

}  // namespace qm::monitor
