#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../fixtures/platform_helper/helper_client.h"
#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/locks.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace qm::platform {
namespace {

using testing::helperPath;
using testing::PrivateRuntime;
using testing::waitForText;

class NamedLockTest : public ::testing::Test {
 protected:
  PrivateRuntime runtime_;
  std::string file(const std::string& name) const { return runtime_.root() / name; }

  // Starts a helper that holds the lock for holdMs; true once it holds it.
  bool startHolder(const std::string& program, const std::string& name, int holdMs,
                   const std::string& ready) {
    std::string command =
        program + " lock \"" + name + "\" " + std::to_string(holdMs) + " " + ready;
    return startDetached(command, false) == 0 && waitForText(ready) == "held";
  }
};

TEST_F(NamedLockTest, ExclusiveWithinProcessAndReleased) {
  auto first = NamedLock::acquire("user_QuillmarkWorker", 0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(NamedLock::acquire("user_QuillmarkWorker", 0));
  EXPECT_FALSE(NamedLock::acquire("user_QuillmarkWorker", 30)) << "polls, then gives up";
  EXPECT_TRUE(NamedLock::acquire("user_Other", 0));

  NamedLock moved = std::move(*first);
  first.reset();
  EXPECT_FALSE(NamedLock::acquire("user_QuillmarkWorker", 0)) << "the moved lock is still held";
  moved.release();
  EXPECT_TRUE(NamedLock::acquire("user_QuillmarkWorker", 0));
}

// A poller's prepared place is the same lock as its name, leaves a free lock free, and follows
// its file when the locks folder is cleaned and the lock made again by someone else.
TEST_F(NamedLockTest, PreparedPlaceIsTheSameLockAndFollowsARemadeFile) {
  auto place = NamedLockPlace::prepare("user_QuillmarkWorker");
  ASSERT_TRUE(place);
  {
    auto held = NamedLock::acquire("user_QuillmarkWorker", 0);
    ASSERT_TRUE(held);
    EXPECT_EQ(place->probe(), LockProbe::kHeld);
  }
  EXPECT_EQ(place->probe(), LockProbe::kFree);
  EXPECT_TRUE(NamedLock::acquire("user_QuillmarkWorker", 0));

  std::filesystem::path locks;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(runtime_.root() / "run")) {
    if (entry.is_directory() && entry.path().filename() == "locks") locks = entry.path();
  }
  ASSERT_FALSE(locks.empty());
  std::filesystem::remove_all(locks);
  {
    // A new file under the same name, held: the place's old file must not answer for it.
    auto held = NamedLock::acquire("user_QuillmarkWorker", 0);
    ASSERT_TRUE(held);
    EXPECT_EQ(place->probe(), LockProbe::kHeld);
  }
  std::filesystem::remove_all(locks);
  EXPECT_EQ(place->probe(), LockProbe::kFree);  // folder made again
  EXPECT_TRUE(std::filesystem::exists(locks));
}

TEST_F(NamedLockTest, NamesWithSeparatorsStayDistinct) {
  const std::vector<std::string> names = {
      "a/b",   "a\\b",      "a_b",
      "a%2Fb", "",          ".",
      "..",    "../escape", "KVLQuillmark.exeQuillmarkInstruction_Stop"};
  std::vector<NamedLock> held;
  for (const auto& name : names) {
    auto lock = NamedLock::acquire(name, 0);
    ASSERT_TRUE(lock) << "'" << name << "'";
    held.push_back(std::move(*lock));
  }
  for (const auto& name : names) EXPECT_FALSE(NamedLock::acquire(name, 0)) << "'" << name << "'";
  // Every lock file stayed inside the runtime folder.
  EXPECT_FALSE(std::filesystem::exists(runtime_.root() / "run/KVLQuillmark/escape"));
  EXPECT_TRUE(std::filesystem::is_directory(runtime_.root() / "run/KVLQuillmark/locks"));
}

TEST_F(NamedLockTest, HeldBySecondProcessUntilItEnds) {
  ASSERT_TRUE(startHolder(helperPath(), "user_KVLQuillmarkWatchdog", 300, file("ready")));
  EXPECT_FALSE(NamedLock::acquire("user_KVLQuillmarkWatchdog", 0));
  // The helper's own attempt on a lock we hold fails as well.
  auto ours = NamedLock::acquire("user_Ours", 0);
  ASSERT_TRUE(ours);
  ASSERT_EQ(startDetached(helperPath() + " lock user_Ours 0 " + file("busy"), false), 0);
  EXPECT_EQ(waitForText(file("busy")), "busy");
  // Waiting outlasts the holder.
  EXPECT_TRUE(NamedLock::acquire("user_KVLQuillmarkWatchdog", 10000));
}

TEST_F(NamedLockTest, KilledHolderReleasesTheLock) {
  const std::string copy = testing::uniqueHelperCopy(runtime_.root(), "lock");
  ASSERT_TRUE(startHolder(copy, "user_KVLQuillmarkMonitor.exe", 60000, file("ready")));
  EXPECT_FALSE(NamedLock::acquire("user_KVLQuillmarkMonitor.exe", 50));
  ASSERT_EQ(killProcesses(std::filesystem::path(copy).filename().string()), 1);
  EXPECT_TRUE(NamedLock::acquire("user_KVLQuillmarkMonitor.exe", 10000));
}

// A runtime folder that someone else made, that is a link, or that others could write into is
// not used: every program of the user moves to the same private folder in its state folder, and
// only when that is refused too does the process get a folder of its own. Locks work in both.
TEST(RuntimeFolder, OnlyAPrivateFolderOfTheUserIsUsed) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path&, const fs::path&)> plant;  // (folder, elsewhere)
  };
  const Case cases[] = {
      {"open to others",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directories(folder);
         fs::permissions(folder, fs::perms::all);
       }},
      {"a link",
       [](const fs::path& folder, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, folder);
       }},
      {"another user's",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directories(folder);
         fs::permissions(folder, fs::perms::owner_all);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0) << "needs root";
       }},
  };
  const char* oldState = std::getenv("XDG_STATE_HOME");
  const std::string savedState = oldState != nullptr ? oldState : "";
  // The state folder's run folder refused as well: the last resort.
  for (bool stateRefused : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (stateRefused ? ", state folder too" : ""));
      if (::geteuid() != 0 && std::string(c.name) == "another user's") continue;
      PrivateRuntime runtime;
      ::setenv("XDG_STATE_HOME", (runtime.root().path() / "state").c_str(), 1);
      const fs::path folder = runtime.root().path() / "run/KVLQuillmark";
      const fs::path shared = runtime.root().path() / "state/KVLQuillmark/run";
      const fs::path elsewhere = runtime.root().path() / "elsewhere";
      fs::create_directories(elsewhere);
      fs::create_directories(folder.parent_path());
      fs::create_directories(shared.parent_path());
      c.plant(folder, elsewhere);
      if (stateRefused) c.plant(shared, elsewhere);

      const std::string own = ensureRuntimeFolder();
      ASSERT_FALSE(own.empty());
      EXPECT_NE(own, folder.string());
      EXPECT_EQ(refusedRuntimeFolder(), folder.string());
      EXPECT_EQ(runtimeFolderOfThisProcessOnly(), stateRefused);
      if (stateRefused) {
        EXPECT_NE(own, shared.string());
      } else {
        EXPECT_EQ(own, shared.string()) << "one folder for every program of the user";
      }
      EXPECT_EQ(ensureRuntimeFolder(), own) << "one private folder for the whole process";
      struct stat st {};
      ASSERT_EQ(::lstat(own.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      EXPECT_TRUE(NamedLock::acquire("x", 0));
      EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing written through the link";
    }
  }
  if (oldState != nullptr) {
    ::setenv("XDG_STATE_HOME", savedState.c_str(), 1);
  } else {
    ::unsetenv("XDG_STATE_HOME");
  }
  // A good folder clears the refusal.
  PrivateRuntime runtime;
  EXPECT_EQ(ensureRuntimeFolder(), (runtime.root().path() / "run/KVLQuillmark").string());
  EXPECT_EQ(refusedRuntimeFolder(), "");
  EXPECT_FALSE(runtimeFolderOfThisProcessOnly());
}

TEST(NamedLock, OnlyAHolderCountsAsHeld) {
  PrivateRuntime runtime;
  LockFailure failure = LockFailure::kUnavailable;
  auto held = NamedLock::acquire("user_Held", 0, &failure);
  ASSERT_TRUE(held);
  EXPECT_FALSE(NamedLock::acquire("user_Held", 0, &failure));
  EXPECT_EQ(failure, LockFailure::kHeld);
  // A lock file that cannot be opened is no holder.
  std::filesystem::create_directories(runtime.root().path() / "run/KVLQuillmark/locks/user_Dir");
  EXPECT_FALSE(NamedLock::acquire("user_Dir", 0, &failure));
  EXPECT_EQ(failure, LockFailure::kUnavailable);
}

TEST(LogLock, PerUserFileInTheRuntimeFolder) {
  PrivateRuntime runtime;
  auto lock = MachineLock::open("Global\\ZDLog");
  ASSERT_TRUE(lock);
  const auto file = runtime.root().path() / "run/KVLQuillmark/locks/ZDLog.lock";
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(MachineLock, LockFileExcludesThreadsAndProcesses) {
  PrivateRuntime runtime;
  auto lock = MachineLock::open("Global\\ZDLog");
  ASSERT_TRUE(lock);

  // Threads sharing one lock object never overlap.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        lock->lock();
        if (inside.fetch_add(1) != 0) overlapped = true;
        std::this_thread::yield();
        inside.fetch_sub(1);
        lock->unlock();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);

  // A holder in another process of the user: lock() returns only after it let go.
  const std::string ready = runtime.root() / "ready";
  ASSERT_EQ(startDetached(helperPath() + " machine-lock 200 " + ready, false), 0);
  ASSERT_EQ(waitForText(ready), "held");
  lock->lock();
  EXPECT_EQ(readTextFile(ready), "held released");
  lock->unlock();
}

// The end of a set sweeps the runtime folder: lock files and channel sockets that nobody holds
// go, held ones stay, and every lock still excludes afterwards (its file is made anew).
TEST_F(NamedLockTest, SweepTakesOnlyWhatNoOneHoldsAndLocksStillExclude) {
  namespace fs = std::filesystem;
  const fs::path base = runtime_.root().path() / "run/KVLQuillmark";
  auto held = NamedLock::acquire("user_Held", 0);
  ASSERT_TRUE(held);
  ASSERT_TRUE(NamedLock::acquire("user_Free", 0));
  auto place = NamedLockPlace::prepare("user_Polled");
  ASSERT_TRUE(place);
  ASSERT_EQ(place->probe(), LockProbe::kFree);
  auto log = MachineLock::open("Global\\ZDLog");
  ASSERT_TRUE(log);
  ChannelReceiver::OpenStatus status;
  auto live = ChannelReceiver::open("Live", &status);
  ASSERT_TRUE(live);
  // A socket whose receiver is gone: bound, then closed.
  const std::string stale = (base / "channels/Stale").string();
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    stale.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }

  sweepRuntimeFolder();
  EXPECT_TRUE(fs::exists(base / "locks/user_Held"));
  for (const char* gone :
       {"locks/user_Free", "locks/user_Polled", "locks/ZDLog.lock", "channels/Stale"}) {
    EXPECT_FALSE(fs::exists(base / gone)) << gone;
  }
  EXPECT_TRUE(channelExists("Live"));
  EXPECT_FALSE(NamedLock::acquire("user_Held", 0));

  auto first = NamedLock::acquire("user_Free", 0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(NamedLock::acquire("user_Free", 0));
  EXPECT_EQ(place->probe(), LockProbe::kFree);
  {
    auto polled = NamedLock::acquire("user_Polled", 0);
    ASSERT_TRUE(polled);
    EXPECT_EQ(place->probe(), LockProbe::kHeld);
  }
  log->lock();
  EXPECT_TRUE(fs::exists(base / "locks/ZDLog.lock"));
  log->unlock();

  // Nothing held any more: the folders go too, the runtime folder stays.
  first.reset();
  held.reset();
  live.reset();
  log.reset();
  sweepRuntimeFolder();
  EXPECT_TRUE(fs::is_directory(base));
  for (const char* gone : {"locks", "channels", "channel-owners"}) {
    EXPECT_FALSE(fs::exists(base / gone)) << gone;
  }
  EXPECT_TRUE(NamedLock::acquire("user_Free", 0));
}

}  // namespace
}  // namespace qm::platform
