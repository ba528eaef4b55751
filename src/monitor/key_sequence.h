// The hidden key sequences: typed while the About box is open, any of them runs its action (the
// monitor's debug-mode toggle).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "monitor/key_watch.h"

namespace qm::monitor {

inline constexpr std::size_t kMaxSequenceCodes = 63;
inline constexpr std::size_t kKeyHistorySize = 16;
inline constexpr int kAboutClosedPollMs = 200;
inline constexpr int kKeyPollMs = 50;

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

class KeySequenceWatcher {
 public:
  // `aboutOpen` tells whether the About box is shown; `action` runs on the watcher's thread
  // when a sequence is typed (the monitor's debug-mode toggle, which also closes the box).
  KeySequenceWatcher(std::function<bool()> aboutOpen, std::function<void()> action)
      : aboutOpen_(std::move(aboutOpen)), action_(std::move(action)) {}

  // First About box: sets up the built-in sequences and starts the thread. Later calls do
  // nothing. False when the thread does not run (no key state in this session).
  bool start() { return start(builtInSequences()); }
  // The same with other sequences (tests).
  bool start(std::span<const std::span<const std::uint32_t>> sequences);
  void stop() { thread_.stop(); }

 private:
  void pass(platform::KeyState& keys, const std::atomic<bool>& stop);

  std::function<bool()> aboutOpen_;
  std::function<void()> action_;
  KeySequenceMatcher matcher_;
  PollingThread thread_;
};

}  // namespace qm::monitor
