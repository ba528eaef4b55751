// The hidden key sequences: typed into the About box, any of them runs its action (the monitor's
// debug-mode toggle).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace qm::monitor {

inline constexpr std::size_t kMaxSequenceCodes = 63;
inline constexpr std::size_t kKeyHistorySize = 16;

struct KeySequence {
  std::vector<std::uint32_t> codes;
  std::function<void()> action;
};

// The compiled-in sequences (12, 6 and 10 virtual-key codes), each ending at its first zero.
std::span<const std::span<const std::uint32_t>> builtInSequences();

// A sequence of the codes up to the first zero. More than 63 codes is refused with the Error
// line " Init cheat code error, input too long".
std::optional<KeySequence> makeSequence(std::span<const std::uint32_t> codes,
                                        std::function<void()> action);

// The most recent key presses and the sequences they are matched against.
class KeySequenceMatcher {
 public:
  void add(KeySequence sequence) { sequences_.push_back(std::move(sequence)); }
  bool empty() const { return sequences_.empty(); }
  std::size_t size() const { return sequences_.size(); }

  // Records a press (keeping the last 16). When the history ends with a sequence, the history
  // is emptied and that sequence's action runs; true then.
  bool press(std::uint32_t code);
  const std::deque<std::uint32_t>& history() const { return history_; }

 private:
  std::vector<KeySequence> sequences_;
  std::deque<std::uint32_t> history_;
};

// The keys the About box receives while it has the focus, matched against the sequences. Keys
// typed into other programs never reach it. Used on the window thread.
class KeySequenceWatcher {
 public:
  // `action` runs when a sequence is typed (the monitor's debug-mode toggle, which also closes
  // the box).
  explicit KeySequenceWatcher(std::function<void()> action) : action_(std::move(action)) {}

  // First About box: sets up the built-in sequences. Later calls do nothing and answer false.
  bool start() { return start(builtInSequences()); }
  // The same with other sequences (tests).
  bool start(std::span<const std::span<const std::uint32_t>> sequences);

  // A key event of the About box: a press is logged ("User pressed: " with the code as "%X"),
  // and once the key is up again it joins the history and is matched.
  void keyEvent(int virtualKey, bool down);

 private:
  std::function<void()> action_;
  KeySequenceMatcher matcher_;
  std::vector<int> held_;  // pressed and not yet released
};

}  // namespace qm::monitor
