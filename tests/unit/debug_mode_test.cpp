/*
 * Tests the debug-mode listener, which flips diagnostic logging on or off each time a named event
 * is pulsed. A test opens the event with openOrCreate, starts a Listener, pulses with
 * debug_mode::signal and polls until toggles() reaches the count it expects. It then checks the
 * diag and zdlog state and counts the "Log state" lines in the log folder. When both
 * QM_DEBUG_CHILD_ variables are set, the static initializer kIsChild turns this binary into a
 * listening child and exits before any test runs, so one pulse can be watched across several
 * processes.
 */
#include "util/debug_mode.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "temp_root.h"
#include "util/diag.h"
#include "util/zdlog.h"

namespace fs = std::filesystem;
using namespace qm;

namespace {

// Child mode: a listening program that runs until the stop file appears (or its folder goes),
// then writes how many pulses it handled.
const bool kIsChild = [] {
  // Without both variables this yields false and the test runner proceeds as usual.
  const char* prefix = std::getenv("QM_DEBUG_CHILD_PREFIX");
  const char* folder = std::getenv("QM_DEBUG_CHILD_DIR");
  if (!prefix || !folder) return false;
  const fs::path dir = folder;
  debug_mode::Listener listener;
  // The second argument is whether setLog found settings, so a child whose settings are found
  // starts with logging on; exit code 2 means no listener, and the parent's wait for .ready then
  // runs out.
  if (!listener.start(prefix, diag::setLog(prefix))) platform::exitProcess(2);
  // The parent sends pulses only after every child's .ready file exists, so no pulse comes before
  // the child listens.
  std::ofstream(dir / (std::string(prefix) + ".ready")) << "ready";
  while (!fs::exists(dir / "stop") && fs::exists(dir)) platform::sleepMs(20);
  listener.stop();
  const fs::path count = dir / (std::string(prefix) + ".count");
  // Written under a .part name, then renamed, so the parent polling for the .count name never
  // reads a half-written number.
  std::ofstream(fs::path(count).concat(".part")) << listener.toggles();
  std::error_code ignored;
  fs::rename(fs::path(count).concat(".part"), count, ignored);
  platform::exitProcess(0);
}();

// Polls until the condition holds; false after a generous limit (a hang, not a slow machine).
bool eventually(const std::function<bool()>& condition) {
  // 20000 ms in all, checked every 20 ms.
  long long end = platform::monotonicMs() + 20000;
  while (!condition()) {
    if (platform::monotonicMs() > end) return false;
    platform::sleepMs(20);
  }
  return true;
}

// Lines of every file in the folder, in directory order; an empty list when the folder does not
// exist yet.
std::vector<std::string> logLines(const fs::path& dir) {
  std::vector<std::string> lines;
  if (!fs::exists(dir)) return lines;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

// The size check comes first so the compare offset cannot wrap: the line "x" against the tail
// "Disable" (1 < 7 characters) adds 0.
int countEnding(const std::vector<std::string>& lines, const std::string& tail) {
  int n = 0;
  for (const std::string& line : lines) {
    n += line.size() >= tail.size() &&
         line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
  }
  return n;
}

// TearDown disables diag and resets zdlog so one test's logging state does not carry into the
// next.
class DebugModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.setFolder("TMPDIR", "tmp");
    root_.setFolder("XDG_RUNTIME_DIR", "run");
    writeIni("app.log");
  }
  void TearDown() override {
    diag::disable();
    zdlog::reset();
  }
  void writeIni(const std::string& logName) { root_.writeLogSettings("tmp", "log/" + logName); }

  // Declared before dir_, so root_ already exists when dir_ binds to its path.
  support::TempRoot root_{"debug-mode", {"log"}};
  const fs::path& dir_ = root_.path();
};

TEST_F(DebugModeTest, ListenerNeedsTheEvent) {
  debug_mode::Listener listener;
  // No openOrCreate call comes before this start, which must fail and leave nothing running.
  EXPECT_FALSE(listener.start("Dbg", false));
  EXPECT_FALSE(listener.running());
}

// A thread that cannot be started is a failed start, not a crash of the program: played by a
// user whose process limit allows no new thread.
TEST_F(DebugModeTest, NoThreadToBeHadIsAFailedStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play a user without threads";
  // The run folder goes to uid 65534 so the dropped user below can still open the event there.
  ASSERT_EQ(::chown((dir_ / "run").c_str(), 65534, 65534), 0);
  auto startWithoutThreads = [] {
    // setgroups and setgid must come before setuid, which gives up the right to change them; exit
    // codes 3 to 5 mark a setup step failing, and 1 a start that succeeded.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      std::_Exit(3);
    }
    rlimit none{};
    // A zero RLIMIT_NPROC leaves the user no room for another thread.
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(4);
    std::optional<platform::NamedEvent> event = debug_mode::openOrCreate();
    if (!event) std::_Exit(5);
    debug_mode::Listener listener;
    std::_Exit(listener.start("Dbg", false) ? 1 : 0);
  };
  EXPECT_EXIT(startWithoutThreads(), ::testing::ExitedWithCode(0), "");
}

// Trace: pulse 1 sets toggles to 1 with level 5, pulse 2 turns it off (level 0, writer not
// initialised), pulse 3 turns it on from again.log, giving Enable twice and Disable once.
TEST_F(DebugModeTest, EachPulseTogglesLogging) {
  std::optional<platform::NamedEvent> event = debug_mode::openOrCreate();
  ASSERT_TRUE(event);
  debug_mode::Listener listener;
  ASSERT_TRUE(listener.start("Dbg", false));
  EXPECT_FALSE(diag::enabled());

  ASSERT_TRUE(debug_mode::signal(*event));
  ASSERT_TRUE(eventually([&] { return listener.toggles() == 1; }));
  EXPECT_TRUE(diag::enabled());
  EXPECT_TRUE(listener.loggingOn());
  EXPECT_EQ(zdlog::configuredLevel(), 5);

  ASSERT_TRUE(debug_mode::signal(*event));
  ASSERT_TRUE(eventually([&] { return listener.toggles() == 2; }));
  EXPECT_FALSE(diag::enabled());
  EXPECT_FALSE(zdlog::initialised());
  EXPECT_EQ(zdlog::configuredLevel(), 0);

  // Switching on again reads the settings anew.
  writeIni("again.log");
  ASSERT_TRUE(debug_mode::signal(*event));
  ASSERT_TRUE(eventually([&] { return listener.toggles() == 3; }));
  EXPECT_TRUE(diag::enabled());
  listener.stop();
  EXPECT_FALSE(listener.running());

  std::vector<std::string> lines = logLines(dir_ / "log");
  EXPECT_EQ(countEnding(lines, "[Dbg][Normal] Log state: Enable"), 2);
  EXPECT_EQ(countEnding(lines, "[Dbg][Normal] Log state: Disable"), 1);
  bool again = false;
  // The writer names its file after the configured stem with an underscore, so a file starting
  // with "again_" shows the new settings were read.
  for (const auto& entry : fs::directory_iterator(dir_ / "log")) {
    again |= entry.path().filename().string().rfind("again_", 0) == 0;
  }
  EXPECT_TRUE(again);
}

TEST_F(DebugModeTest, EveryListeningProcessTogglesOncePerPulse) {
  std::optional<platform::NamedEvent> event = debug_mode::openOrCreate();
  ASSERT_TRUE(event);
  // Each child is this same test binary.
  const std::string self = platform::programFolder() + "/debug_mode_test";
  const std::vector<std::string> prefixes = {"ListenerA", "ListenerB"};
  for (const std::string& prefix : prefixes) {
    ASSERT_EQ(platform::startDetached("QM_DEBUG_CHILD_PREFIX=" + prefix + " QM_DEBUG_CHILD_DIR='" +
                                          dir_.string() + "' '" + self + "'",
                                      true),
              0);
  }
  ASSERT_TRUE(eventually([&] {
    return fs::exists(dir_ / "ListenerA.ready") && fs::exists(dir_ / "ListenerB.ready");
  }));

  // Both start on: off, on, off.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(debug_mode::signal(*event));
  auto settled = [&] {
    std::vector<std::string> lines = logLines(dir_ / "log");
    for (const std::string& prefix : prefixes) {
      if (countEnding(lines, "[" + prefix + "][Normal] Log state: Disable") < 2) return false;
    }
    return true;
  };
  // The stop file is written before the assertion so the children exit even when the wait failed.
  bool done = eventually(settled);
  std::ofstream(dir_ / "stop") << "stop";
  ASSERT_TRUE(done);
  for (const std::string& prefix : prefixes) {
    ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / (prefix + ".count")); }));
    std::string count;
    std::ifstream(dir_ / (prefix + ".count")) >> count;
    EXPECT_EQ(count, "3") << prefix;
    std::vector<std::string> lines = logLines(dir_ / "log");
    // Each child has one Enable from setLog and one from the second pulse, and one Disable from
    // each of the first and third pulses.
    EXPECT_EQ(countEnding(lines, "[" + prefix + "][Normal] Log state: Enable"), 2) << prefix;
    EXPECT_EQ(countEnding(lines, "[" + prefix + "][Normal] Log state: Disable"), 2) << prefix;
  }
}

}  // namespace
