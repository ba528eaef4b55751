/*
 * Checks NamedEvent, a named event that several handles and processes share through an entry under
 * the runtime folder's "events" subfolder. openOrCreate makes the event or joins it, while open
 * only joins an existing one. pulse is seen by handles opened before it, and each wait consumes
 * one pulse. remove wakes waiters with false, and a handle follows an event created again under
 * the same name. Other processes are helper programs run with "listen"; each writes "ready" to one
 * file once it listens, and writes its results to a report file. PrivateRuntime gives every test
 * its own runtime root.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "../fixtures/platform_helper/helper_client.h"
#include "platform/event.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace qm::platform {
namespace {

using testing::helperPath;
using testing::PrivateRuntime;
using testing::waitForFile;
using testing::waitForText;

// The event name used by every test here.
constexpr const char* kDebugMode = "KVLQuillmark_DEBUG_MODE";

class NamedEventTest : public ::testing::Test {
 protected:
  PrivateRuntime runtime_;
  std::string file(const std::string& name) const { return runtime_.root() / name; }

  // Starts a listener process for `count` pulses; true once it listens.
  bool startListener(const std::string& tag, int count) {
    // The helper's arguments: "listen", the event name, how many pulses to wait for, the report
    // file and the ready file.
    std::string command = helperPath() + " listen " + kDebugMode + " " + std::to_string(count) +
                          " " + file(tag) + " " + file(tag + ".ready");
    // Waiting for "ready" matters: a pulse sent before the listener opened the event is not
    // delivered to it.
    return startDetached(command, false) == 0 && waitForText(file(tag + ".ready")) == "ready";
  }

  // The listener's report once it has finished.
  std::string report(const std::string& tag) {
    auto text = waitForFile(file(tag), [](const std::string& text) {
      // The report is complete once it ends with one of the helper's two closing lines.
      return text.ends_with("end\n") || text.ends_with("extra\n");
    });
    return text.value_or("");
  }
};

TEST_F(NamedEventTest, OpenNeedsTheCreator) {
  // No one has created the event yet, so open fails.
  EXPECT_FALSE(NamedEvent::open(kDebugMode));
  auto created = NamedEvent::openOrCreate(kDebugMode);
  ASSERT_TRUE(created);
  EXPECT_TRUE(NamedEvent::open(kDebugMode));
  EXPECT_TRUE(NamedEvent::openOrCreate(kDebugMode)) << "a second creator shares it";
  created->remove();
  // After remove, the name no longer exists for open.
  EXPECT_FALSE(NamedEvent::open(kDebugMode));
}

// What stands in the event's place is reported with the system's error code.
TEST_F(NamedEventTest, ACreationThatFailsGivesTheErrorCode) {
  namespace fs = std::filesystem;
  // Events live as entries in the "events" subfolder, named after the event.
  const std::string events = ensureRuntimeFolder() + "/events";
  const std::string event = events + "/" + kDebugMode;
  struct Case {
    const char* what;
    std::function<void()> plant;
    int error;
  };
  const Case cases[] = {
      {"a folder at the event's name", [&] { fs::create_directories(event); }, EISDIR},
      {"a link at the event's name", [&] {
         fs::create_directories(events);
         // The link points to a path that does not exist. Creation is refused with ELOOP instead
         // of following the link.
         fs::create_symlink(runtime_.root() / "x", event);
       },
       ELOOP},
      {"a file in place of the events folder", [&] { std::ofstream(events) << "x"; }, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case planted before planting the next.
    fs::remove_all(events);
    c.plant();
    int error = 0;
    EXPECT_FALSE(NamedEvent::openOrCreate(kDebugMode, &error));
    EXPECT_EQ(error, c.error);
  }
  fs::remove_all(events);
  int error = 0;
  // With the folder cleared, creation works and error is left at 0.
  EXPECT_TRUE(NamedEvent::openOrCreate(kDebugMode, &error));
  EXPECT_EQ(error, 0);
}

TEST_F(NamedEventTest, EachPulseConsumedOnceInProcess) {
  auto monitor = NamedEvent::openOrCreate(kDebugMode);
  ASSERT_TRUE(monitor);
  // A pulse succeeds even with no handle waiting.
  ASSERT_TRUE(monitor->pulse()) << "before the listener opened: not its pulse";
  auto listener = NamedEvent::open(kDebugMode);
  ASSERT_TRUE(listener);
  // The only pulse so far came before this handle opened, so a zero wait returns false at once.
  EXPECT_FALSE(listener->wait(0));
  ASSERT_TRUE(monitor->pulse());
  ASSERT_TRUE(monitor->pulse());
  // Pulses already counted for the handle survive the move.
  NamedEvent moved = std::move(*listener);
  EXPECT_TRUE(moved.wait(0));
  EXPECT_TRUE(moved.wait(0));
  // Two pulses are consumed by two waits; the third wait times out after 20 ms.
  EXPECT_FALSE(moved.wait(20));
}

TEST_F(NamedEventTest, TwoListenerProcessesSeeEveryPulseOnce) {
  auto monitor = NamedEvent::openOrCreate(kDebugMode);
  ASSERT_TRUE(monitor);
  ASSERT_TRUE(startListener("server", 3));
  ASSERT_TRUE(startListener("watchdog", 3));
  // Back to back: a listener busy with one pulse still gets the next.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(monitor->pulse());
  EXPECT_EQ(report("server"), "pulse\npulse\npulse\nend\n");
  EXPECT_EQ(report("watchdog"), "pulse\npulse\npulse\nend\n");
}

TEST_F(NamedEventTest, RemovalWakesListenersWithFalse) {
  auto monitor = NamedEvent::openOrCreate(kDebugMode);
  ASSERT_TRUE(monitor);
  auto inProcess = NamedEvent::open(kDebugMode);
  ASSERT_TRUE(inProcess);
  ASSERT_TRUE(startListener("server", 1));
  monitor->remove();
  // The listener waits 10 s per pulse; it ends well before unless the removal woke it.
  auto text = waitForFile(
      file("server"), [](const std::string& text) { return text.ends_with("end\n"); }, 5000);
  // "none" means the single wait ended without a pulse, woken by the removal.
  EXPECT_EQ(text.value_or("still waiting"), "none\nend\n");
  // Once the event is removed, a wait of -1 returns false instead of blocking.
  EXPECT_FALSE(inProcess->wait(-1));
  // A removed event can no longer be pulsed.
  EXPECT_FALSE(monitor->pulse());

  // A restarted creator: the old handle follows the new event and sees all its pulses.
  auto next = NamedEvent::openOrCreate(kDebugMode);
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->pulse());
  ASSERT_TRUE(next->pulse());
  // The in-process handle, opened before the removal, now receives both pulses of the new event
  // and no more.
  EXPECT_TRUE(inProcess->wait(0));
  EXPECT_TRUE(inProcess->wait(0));
  EXPECT_FALSE(inProcess->wait(0));
}

TEST_F(NamedEventTest, ListenerFollowsARestartedCreator) {
  auto monitor = NamedEvent::openOrCreate(kDebugMode);
  ASSERT_TRUE(monitor);
  ASSERT_TRUE(startListener("server", 2));
  monitor->remove();
  monitor = NamedEvent::openOrCreate(kDebugMode);
  ASSERT_TRUE(monitor);
  ASSERT_TRUE(monitor->pulse());
  ASSERT_TRUE(monitor->pulse());
  // One wait may have ended on the removal; every pulse of the new event still arrives once.
  std::string text = report("server");
  // Either the first wait ended normally and two pulses came, or the removal ended it with "none"
  // and both new pulses still arrived.
  EXPECT_TRUE(text == "pulse\npulse\nend\n" || text == "none\npulse\nextra\n") << text;
}

TEST(NamedEventMissing, ListenerProcessReportsIt) {
  PrivateRuntime runtime;
  const std::string ready = runtime.root() / "ready";
  // With no event under the name, the listener exits with code 2 and writes "missing" where
  // "ready" would go.
  EXPECT_EQ(runAndWait(helperPath() + " listen " + kDebugMode + " 1 " + (runtime.root() / "out") +
                           " " + ready,
                       false),
            2);
  EXPECT_EQ(readTextFile(ready), "missing");
}

}  // namespace
}  // namespace qm::platform
