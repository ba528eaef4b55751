#include "monitor/key_sequence.h"

#include <gtest/gtest.h>

#include <vector>

#include "monitor_test_support.h"

namespace qm::monitor {
namespace {

using testing::MonitorRoot;

TEST(KeySequences, BuiltInOnesHaveTheirLengths) {
  std::vector<std::size_t> lengths;
  for (auto codes : builtInSequences()) {
    auto sequence = makeSequence(codes, nullptr);
    ASSERT_TRUE(sequence);
    lengths.push_back(sequence->codes.size());
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{12, 6, 10}));
}

TEST(KeySequences, OverSixtyThreeCodesAreRefusedWithTheErrorLine) {
  MonitorRoot root;
  std::vector<std::uint32_t> codes(63, 'A');
  codes.push_back(0);
  codes.push_back('B');  // after the end mark: not counted
  EXPECT_TRUE(makeSequence(codes, nullptr));
  EXPECT_TRUE(root.logTexts().empty());
  codes.insert(codes.begin(), 'A');
  EXPECT_FALSE(makeSequence(codes, nullptr));
  EXPECT_EQ(root.logTexts(),
            (std::vector<std::string>{"[Error]  Init cheat code error, input too long"}));
}

TEST(KeySequences, MatchAgainstTheEndOfTheHistory) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> typed;
    int fired;  // times the action ran
  };
  // Sequence "A A B" and "C".
  const Case cases[] = {
      {"exact", {'A', 'A', 'B'}, 1},
      {"after other keys", {'X', 'A', 'A', 'A', 'B'}, 1},
      {"interrupted", {'A', 'X', 'A', 'B'}, 0},
      {"history emptied by a match", {'A', 'A', 'B', 'B'}, 1},
      {"twice", {'A', 'A', 'B', 'A', 'A', 'B'}, 2},
      {"second sequence", {'A', 'C'}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fired = 0;
    KeySequenceMatcher matcher;
    const std::uint32_t aab[] = {'A', 'A', 'B', 0};
    const std::uint32_t cc[] = {'C', 0};
    matcher.add(*makeSequence(aab, [&] { ++fired; }));
    matcher.add(*makeSequence(cc, [&] { ++fired; }));
    for (std::uint32_t code : c.typed) matcher.press(code);
    EXPECT_EQ(fired, c.fired);
    EXPECT_LE(matcher.history().size(), kKeyHistorySize);
  }
}

TEST(KeySequences, HistoryKeepsTheLastSixteen) {
  KeySequenceMatcher matcher;
  for (std::uint32_t code = 1; code <= 20; ++code) matcher.press(code);
  ASSERT_EQ(matcher.history().size(), 16u);
  EXPECT_EQ(matcher.history().front(), 5u);
  EXPECT_EQ(matcher.history().back(), 20u);

  // So a sequence of 16 codes can be typed, one of 17 never.
  for (std::uint32_t length : {16u, 17u}) {
    std::vector<std::uint32_t> codes;
    for (std::uint32_t i = 1; i <= length; ++i) codes.push_back(0x40 + i);
    codes.push_back(0);
    bool fired = false;
    KeySequenceMatcher typed;
    typed.add(*makeSequence(codes, [&] { fired = true; }));
    for (std::uint32_t code : codes) {
      if (code != 0) typed.press(code);
    }
    EXPECT_EQ(fired, length == 16) << length;
  }
}

// The About box's key events: each press logged with its code, each release matched; a release
// without its press (a key pressed in another window) is no press.
TEST(KeySequences, TheAboutBoxKeyEventsAreLoggedAndMatched) {
  MonitorRoot root;
  int toggles = 0;
  KeySequenceWatcher watcher([&] { ++toggles; });
  auto type = [&](const std::vector<int>& keys) {
    for (int key : keys) {
      watcher.keyEvent(key, true);
      watcher.keyEvent(key, false);
    }
  };
  const std::vector<int> arrows{0x26, 0x26, 0x28, 0x28, 0x25, 0x27};
  ASSERT_TRUE(watcher.start());
  EXPECT_FALSE(watcher.start());  // set up once only

  type(arrows);
  EXPECT_EQ(toggles, 1);
  EXPECT_EQ(root.logTexts(),
            (std::vector<std::string>{"[Normal] User pressed: 26", "[Normal] User pressed: 26",
                                      "[Normal] User pressed: 28", "[Normal] User pressed: 28",
                                      "[Normal] User pressed: 25", "[Normal] User pressed: 27"}));

  // Releases alone (the presses went elsewhere) complete nothing; a held Shift (0x10 and 0xA0)
  // between the keys breaks the sequence as on Windows.
  for (int key : arrows) watcher.keyEvent(key, false);
  type({0x26, 0x26, 0x28, 0x28, 0x10, 0xA0, 0x25, 0x27});
  EXPECT_EQ(toggles, 1);
  // The letters of the twelve-key sequence work as well.
  type({'Q', 'U', 'I', 'L', 'L', 'M', 'A', 'R', 'K', 'L', 'O', 'G'});
  EXPECT_EQ(toggles, 2);
}

}  // namespace
}  // namespace qm::monitor
