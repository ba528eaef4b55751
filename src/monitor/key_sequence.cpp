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

constexpr std::span<const std::uint32_t> kBuiltIn[] = {kSequence12, kSequence6, kSequence10};

}  // namespace

std::span<const std::span<const std::uint32_t>> builtInSequences() {
  return kBuiltIn;
}

std::optional<KeySequence> makeSequence(std::span<const std::uint32_t> codes,
                                        std::function<void()> action) {
  auto end = std::find(codes.begin(), codes.end(), 0u);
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
    if (auto sequence = makeSequence(codes, action_)) matcher_.add(std::move(*sequence));
  }
  return thread_.start(
      [this](platform::KeyState& keys, const std::atomic<bool>& stop) { pass(keys, stop); });
}

void KeySequenceWatcher::pass(platform::KeyState& keys, const std::atomic<bool>& stop) {
  if (!aboutOpen_()) {
    sleepUnlessStopped(kAboutClosedPollMs, stop);
    return;
  }
  // Codes 1..254 in ascending order, each press handled until its key is up; the state is read
  // again after each, so a key pressed meanwhile is found in the same round.
  int last = 0;
  while (!stop.load()) {
    std::vector<int> down = keys.downKeys();
    auto next = std::upper_bound(down.begin(), down.end(), last);
    if (next == down.end()) break;
    last = *next;
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(last));
    diag::normal("User pressed: ", hex);
    while (keys.isDown(last) && sleepUnlessStopped(kKeyPollMs, stop)) {
    }
    matcher_.press(static_cast<std::uint32_t>(last));
  }
  sleepUnlessStopped(kKeyPollMs, stop);
}

}  // namespace qm::monitor
