// The set lives and ends with the user's desktop session: the real monitor, worker and server
// on a private desktop (Xvfb, a session bus, the tray host). A logout (the X server and the bus
// ended) ends the whole set as Quit does and leaves nothing in the runtime folder; the next
// login on the same display gets its own set. logind is the stand-in on a private system bus:
// a lock keeps the set waiting, the session closing ends it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitor_desktop_support.h"
#include "platform/process.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

class SessionLifeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = whyNoPrivateDesktop(
            {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon"},
            {binDir() + "/KVLQuillmarkMonitor", binDir() + "/KVLQuillmark", workerPath()})) {
      GTEST_SKIP() << *why;
    }
  }
  void TearDown() override {
    if (IsSkipped()) return;
    Program allStop(root, workerPath(), {"-allstop"}, record);
    allStop.wait(60000);
  }

  std::unique_ptr<Program> startMonitor(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = session.environment();
    env.push_back("LC_ALL=en_US.UTF-8");
    env.insert(env.end(), extra.begin(), extra.end());
    return std::make_unique<Program>(root, binDir() + "/KVLQuillmarkMonitor",
                                     std::vector<std::string>{}, record, env);
  }

  static bool runs(const char* image) { return !platform::findProcesses(image, true).empty(); }
  static bool nothingRuns() {
    return !runs("KVLQuillmarkMonitor") && !runs("KVLQuillmark") && !runs("KVLQuillmarkWorker");
  }
  static bool portsFree() {
    for (int port : kPorts) {
      if (TcpEnd::connected(port).valid()) return false;
    }
    return true;
  }
  // The server started with that attempt number, once it serves.
  std::optional<int> serving(const std::string& attempt) {
    for (int pid : platform::findProcesses("KVLQuillmark", true)) {
      if (processArguments(pid) == std::vector<std::string>{attempt} &&
          countIn(processLog(root, pid), "KVLQuillmark initialization: Success") > 0) {
        return pid;
      }
    }
    return std::nullopt;
  }
  std::optional<int> waitServing(const std::string& attempt, int timeoutMs = 30000) {
    std::optional<int> pid;
    waitUntil([&] { return (pid = serving(attempt)).has_value(); }, timeoutMs);
    return pid;
  }
  std::size_t logged(std::string_view text) const { return countIn(root.logLines(), text); }

  // A private system bus; the variable that points a program at it.
  std::string startSystemBus() {
    const std::string socket = root.path() + "/system-bus";
    std::ofstream(root.path() + "/system-bus.conf")
        << "<busconfig><type>system</type><listen>unix:path=" << socket
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
           "</policy></busconfig>\n";
    systemBus_ = std::make_unique<Program>(
        root, "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--config-file=" + root.path() + "/system-bus.conf", "--nofork",
                                 "--nopidfile"},
        record);
    EXPECT_TRUE(waitUntil([&] { return fs::exists(socket); }));
    return "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + socket;
  }
  // The stand-in logind with one session of that id; it acts on lines added to `commands`.
  std::unique_ptr<Program> startLogind(const std::string& systemBus, const std::string& id,
                                       const Record& said) {
    auto logind =
        std::make_unique<Program>(root, fixturePath("quillmark_fake_logind"),
                                  std::vector<std::string>{commands, said.path(), "local", id},
                                  said, std::vector<std::string>{systemBus});
    EXPECT_TRUE(said.waitFor("logind ready"));
    return logind;
  }

  // Whatever is in the user's runtime folder but folders.
  std::vector<std::string> leftInRuntimeFolder() const {
    std::vector<std::string> left;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root.path() + "/run/KVLQuillmark", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_directory() || it->path().filename().string().starts_with("Session_")) {
        left.push_back(it->path().string());
      }
    }
    return left;
  }

  TempRoot root;
  Record record{root.path() + "/record.txt"};
  DesktopSession session{root};
  const std::string commands = root.path() + "/logind-commands.txt";
  std::unique_ptr<Program> systemBus_;
};

TEST_F(SessionLifeTest, LogoutEndsTheSetAndTheNextLoginOnTheSameDisplayGetsItsOwn) {
  session.start();
  const int display = session.displayNumber();
  auto monitor = startMonitor();
  const std::optional<int> first = waitServing("0");
  ASSERT_TRUE(first) << root.path();
  ASSERT_TRUE(waitUntil([&] { return logged("getMutexLock: Success") == 1; }));
  ASSERT_TRUE(waitUntil([&] { return session.registrations() == 1; }));
  ASSERT_FALSE(leftInRuntimeFolder().empty());

  session.logout();
  // Within 5 s: no program of the set, no port held, nothing left in the runtime folder.
  EXPECT_TRUE(waitUntil([&] { return nothingRuns(); }, 5000));
  EXPECT_TRUE(portsFree());
  EXPECT_EQ(monitor->wait(1000), 0);
  EXPECT_EQ(leftInRuntimeFolder(), std::vector<std::string>{});
  EXPECT_EQ(logged("Desktop session ended: "), 1u);
  sleepMs(1500);
  EXPECT_TRUE(nothingRuns());
  EXPECT_EQ(logged("Reset complete"), 0u);

  // The next login reuses the display number; its autostart brings up the set within 15 s.
  session.start(true, display);
  ASSERT_EQ(session.displayNumber(), display);
  auto next = startMonitor();
  EXPECT_TRUE(waitUntil([&] { return session.registrations() == 2; }, 15000));
  const std::optional<int> second = waitServing("0", 15000);
  ASSERT_TRUE(second) << root.path();
  EXPECT_NE(*second, *first);
  HttpsClient client;
  EXPECT_EQ(client.open(kPorts[0]).result(), "0");
  EXPECT_TRUE(next->running());
}

TEST_F(SessionLifeTest, SessionBusGoneEndsTheSet) {
  session.start();
  auto monitor = startMonitor();
  ASSERT_TRUE(waitServing("0")) << root.path();
  ASSERT_TRUE(waitUntil([&] { return logged("getMutexLock: Success") == 1; }));
  session.endBus();
  EXPECT_TRUE(waitUntil([&] { return nothingRuns(); }, 5000));
  EXPECT_TRUE(portsFree());
  EXPECT_EQ(logged("Desktop session ended: session bus unix:path="), 1u);
  EXPECT_EQ(leftInRuntimeFolder(), std::vector<std::string>{});
}

// A monitor that cannot end the set itself (stopped, then killed, as the session went): the
// watchdog finds the session gone, does not reset, and stops what is left.
TEST_F(SessionLifeTest, WatchdogDoesNotResetIntoAnEndedSession) {
  session.start();
  auto monitor = startMonitor();
  ASSERT_TRUE(waitServing("0")) << root.path();
  ASSERT_TRUE(waitUntil([&] { return logged("getMutexLock: Success") == 1; }));
  const std::string pid = std::to_string(monitor->id());
  ASSERT_EQ(platform::runAndWait("kill -STOP " + pid, true), 0);
  const std::string display = session.display();
  session.logout();
  monitor->kill();

  EXPECT_TRUE(waitUntil([&] { return nothingRuns(); }, 5000));
  EXPECT_TRUE(portsFree());
  EXPECT_EQ(logged("Monitor is NOT alive, its desktop session ended, no reset: display " + display +
                   " gone"),
            1u);
  sleepMs(1500);
  EXPECT_TRUE(nothingRuns());
  EXPECT_EQ(logged("Reset complete"), 0u);
  EXPECT_EQ(leftInRuntimeFolder(), std::vector<std::string>{});
}

TEST_F(SessionLifeTest, MonitorOfAnEndedSessionIsReplacedOneOfThisSessionOpensItsAboutBox) {
  session.start();
  auto old = startMonitor();
  ASSERT_TRUE(waitServing("0"));
  ASSERT_TRUE(waitUntil([&] { return session.registrations() == 1; }));

  // Of this live session: the new monitor asks the running one for its About box and ends.
  auto same = startMonitor();
  EXPECT_EQ(same->wait(20000), 0);
  EXPECT_TRUE(old->running());
  EXPECT_EQ(logged("taking over"), 0u);

  // The running monitor's note now names a display that is gone, as after a logout that left
  // the set behind: the next monitor stops that set and takes over.
  const std::string note = root.path() + "/run/KVLQuillmark/KVLQuillmarkMonitor.session";
  std::ifstream in(note);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  ASSERT_NE(text.find("display=" + session.display() + "\n"), std::string::npos) << text;
  text.replace(text.find("display=") + 8, session.display().size(), ":65000");
  std::ofstream(note) << text;

  auto next = startMonitor();
  EXPECT_EQ(old->wait(15000), 0);
  EXPECT_TRUE(next->running());
  EXPECT_EQ(logged("Running set of an ended session, taking over: display :65000 gone"), 1u);
  EXPECT_TRUE(waitUntil([&] { return session.registrations() == 2; }, 15000));
  EXPECT_TRUE(waitUntil([&] { return logged("Start Quillmark main program") == 2; }));
  EXPECT_TRUE(waitServing("0"));
  EXPECT_TRUE(waitUntil([&] { return logged("getMutexLock: Success") == 2; }));
  EXPECT_EQ(logged("Reset complete"), 0u);
}

TEST_F(SessionLifeTest, LockWaitsForTheUnlockAndTheSessionClosingEndsTheSet) {
  const std::string fakeLogind = fixturePath("quillmark_fake_logind");
  if (!fs::exists(fakeLogind)) GTEST_SKIP() << "needs the stand-in logind";
  session.start();
  const std::string systemBus = startSystemBus();
  Record logind(root.path() + "/logind.txt");
  auto fake = startLogind(systemBus, "31", logind);

  auto monitor = startMonitor({systemBus});
  const std::optional<int> first = waitServing("0");
  ASSERT_TRUE(first) << root.path();
  // The receivers of the monitor (two), the watchdog and the server have found the session.
  ASSERT_TRUE(waitUntil([&] { return logind.count("asked GetSession") >= 4; }));
  sleepMs(500);

  // A lock is not a logout: the server ends, the monitor and the watchdog wait.
  std::ofstream(commands, std::ios::app) << "Lock\n";
  EXPECT_TRUE(waitUntil([&] { return !fs::exists("/proc/" + std::to_string(*first)); }));
  EXPECT_TRUE(monitor->waitLog("[Keeper] Detect user switch out event, into sleep mode"));
  sleepMs(1500);
  EXPECT_TRUE(monitor->running());
  EXPECT_TRUE(runs("KVLQuillmarkWorker"));
  EXPECT_FALSE(runs("KVLQuillmark"));
  EXPECT_EQ(logged("Desktop session ended: "), 0u);

  std::ofstream(commands, std::ios::app) << "Unlock\n";
  const std::optional<int> second = waitServing("0");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);

  // A logout is not a lock: the session closing ends the whole set, no reset follows.
  std::ofstream(commands, std::ios::app) << "Closing\n";
  EXPECT_TRUE(waitUntil([&] { return nothingRuns(); }, 5000));
  EXPECT_TRUE(portsFree());
  EXPECT_EQ(logged("Desktop session ended: login session closing"), 1u);
  EXPECT_EQ(monitor->wait(1000), 0);
  EXPECT_EQ(leftInRuntimeFolder(), std::vector<std::string>{});
  sleepMs(1500);
  EXPECT_TRUE(nothingRuns());
  EXPECT_EQ(logged("Reset complete"), 0u);
}

// Logged out and in again while the old login session lingers (its processes keep it closing):
// the set of that other session is stopped and the new session's monitor takes over.
TEST_F(SessionLifeTest, MonitorOfAnotherLoginSessionIsReplaced) {
  if (!fs::exists(fixturePath("quillmark_fake_logind")))
    GTEST_SKIP() << "needs the stand-in logind";
  session.start();
  const std::string systemBus = startSystemBus();
  Record before(root.path() + "/logind-before.txt");
  auto logind = startLogind(systemBus, "31", before);
  auto old = startMonitor({systemBus});
  const std::optional<int> first = waitServing("0");
  ASSERT_TRUE(first) << root.path();
  ASSERT_TRUE(waitUntil([&] { return logged("getMutexLock: Success") == 1; }));

  logind.reset();
  Record after(root.path() + "/logind-after.txt");
  logind = startLogind(systemBus, "32", after);
  auto next = startMonitor({systemBus});
  EXPECT_EQ(old->wait(15000), 0);
  EXPECT_TRUE(next->running());
  EXPECT_EQ(logged("Running set of an ended session, taking over: another login session (31)"), 1u);
  const std::optional<int> second = waitServing("0", 15000);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_TRUE(waitUntil([&] { return logged("getMutexLock: Success") == 2; }));
  EXPECT_EQ(logged("Reset complete"), 0u);
}

}  // namespace
}  // namespace qm::test
