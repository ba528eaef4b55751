// The monitor's keeper with the real server, from the real program folder, on a private desktop:
// a server that crashes leaves its dump before the keeper starts the next one, which reports the
// crash; a server killed outright is replaced, its pages get a clear failure and then a working
// new session, and the new server's start-up sweep leaves no copy of the dead one's sessions.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "monitor_desktop_support.h"
#include "platform/process.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

constexpr char kAdapterFile[] = "KVLZDGPKICryptATLAdapter.so";

class KeeperEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why =
            whyNoPrivateDesktop({"/usr/bin/Xvfb", "/usr/bin/dbus-daemon"},
                                {binDir() + "/KVLQuillmarkMonitor", binDir() + "/KVLQuillmark",
                                 workerPath(), binDir() + "/KVL/" + kAdapterFile})) {
      GTEST_SKIP() << *why;
    }
    session.start();
    // The monitor as installed: the server, the worker and the adapter beside it.
    std::vector<std::string> env = session.environment();
    env.push_back("LC_ALL=en_US.UTF-8");
    monitor = std::make_unique<Program>(root, binDir() + "/KVLQuillmarkMonitor",
                                        std::vector<std::string>{}, record, env);
  }
  void TearDown() override {
    if (IsSkipped()) return;
    Program allStop(root, workerPath(), {"-allstop"}, record);
    allStop.wait(60000);
  }

  // The server the keeper started with that attempt number (the dump writer, a second process
  // of the same image during a crash, has other arguments).
  std::optional<int> server(const std::string& attempt) {
    for (int pid : platform::findProcesses("KVLQuillmark", true)) {
      if (processArguments(pid) == std::vector<std::string>{attempt}) return pid;
    }
    return std::nullopt;
  }
  bool serving(int pid) {
    return countIn(processLog(root, pid), "KVLQuillmark initialization: Success") > 0;
  }
  int waitServing(const std::string& attempt) {
    std::optional<int> pid;
    waitUntil([&] { return (pid = server(attempt)) && serving(*pid); }, 30000);
    return pid && serving(*pid) ? *pid : -1;
  }
  // Until the keeper reaped it: a process in its exit may still hold its listeners open.
  static bool reaped(int pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

  std::vector<fs::path> dumps() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(root.path() + "/dumps")) {
      found.push_back(entry.path());
    }
    return found;
  }

  // Adapter copies anywhere in the per-user session area.
  std::vector<fs::path> sessionCopies() {
    std::vector<fs::path> found;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(root.sessionArea(), ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->path().extension() == ".so") found.push_back(it->path());
    }
    return found;
  }

  TempRoot root;
  Record record{root.path() + "/record.txt"};
  DesktopSession session{root};
  std::unique_ptr<Program> monitor;
};

TEST_F(KeeperEndToEndTest, CrashedServerLeavesADumpAndTheKeeperStartsOneThatReportsTheCrash) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer build reports crashes itself and writes no dumps";
#endif
  const int first = waitServing("0");
  ASSERT_GT(first, 0) << root.path();
  const auto signalled = std::chrono::system_clock::now();
  ASSERT_EQ(platform::runAndWait("kill -SEGV " + std::to_string(first), true), 0);

  std::optional<int> second;
  ASSERT_TRUE(waitUntil([&] { return (second = server("1")).has_value(); }, 30000));
  // The crashed server ends only once its dump is written: it is there when the next one starts.
  std::vector<fs::path> written = dumps();
  ASSERT_EQ(written.size(), 1u);
  const std::string name = written[0].filename().string();
  std::smatch digits;
  ASSERT_TRUE(std::regex_match(name, digits, std::regex(R"(KVLQuillmark([0-9]{10})\.dmp)")))
      << name;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(signalled.time_since_epoch()).count();
  EXPECT_LE(std::abs(std::stoll(digits[1]) - seconds), 5) << name;
  EXPECT_EQ(fs::status(written[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_GT(fs::file_size(written[0]), 0u);

  ASSERT_TRUE(waitUntil([&] { return serving(*second); }, 30000));
  EXPECT_EQ(countIn(processLog(root, *second), "[Warning] Detected Quillmark crash"), 1u)
      << root.path();
  EXPECT_EQ(countIn(processLog(root, first), "Detected Quillmark crash"), 0u);
  EXPECT_EQ(monitor->logCount("Start Quillmark main program"), 2u);
  EXPECT_EQ(dumps().size(), 1u);

  // The dump opens in lldb with the fault on the crashed thread.
  const std::string output = root.path() + "/lldb-output.txt";
  auto lldb =
      platform::ChildProcess::start("/usr/bin/lldb",
                                    {"--batch", "--no-lldbinit", "-c", written[0].string(),
                                     binDir() + "/KVLQuillmark", "-o", "thread backtrace -c 4"},
                                    {}, output);
  ASSERT_TRUE(lldb);
  ASSERT_EQ(lldb->wait(120000), 0);
  std::ifstream in(output);
  std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(text.find("stop reason = signal SIGSEGV"), std::string::npos) << text;
}

// Two pages on the server's port, each with its own kept-alive connection and open session.
struct Page {
  int port;
  HttpsClient client;
  std::string id;

  HttpResponse call(const std::string& session, const std::string& function) {
    return client.post(jsonObject({{"SessionId", session}, {"FunctionName", function}}), port);
  }
};

TEST_F(KeeperEndToEndTest, KilledServerIsReplacedAndItsPagesFailOnceThenOpenANewSession) {
  const int first = waitServing("0");
  ASSERT_GT(first, 0) << root.path();
  std::array<Page, 2> pages{Page{kPorts[0], {}, {}}, Page{kPorts[0], {}, {}}};
  for (Page& page : pages) {
    HttpResponse opened = page.client.open(page.port);
    ASSERT_EQ(opened.result(), "0") << opened.body;
    page.id = opened.value("SessionID");
    HttpResponse version = page.call(page.id, "Quillmark_GetVersion");
    EXPECT_EQ(version.result(), kAdapterVersion);
    EXPECT_EQ(version.newConnections, 0) << "the connection was not kept alive";
  }
  ASSERT_EQ(sessionCopies().size(), 2u);

  ASSERT_EQ(platform::runAndWait("kill -KILL " + std::to_string(first), true), 0);
  ASSERT_TRUE(waitUntil([&] { return reaped(first); }));
  // Before the keeper's next start (it waits 0.6 s after an end): the kept-alive connection is
  // gone and nothing listens.
  for (Page& page : pages) {
    HttpResponse lost = page.call(page.id, "Quillmark_GetVersion");
    EXPECT_NE(lost.code, CURLE_OK) << page.port;
    EXPECT_EQ(lost.status, 0) << page.port;
  }

  const int second = waitServing("1");
  ASSERT_GT(second, 0) << root.path();
  EXPECT_TRUE(sessionCopies().empty()) << sessionCopies().front();
  EXPECT_EQ(countIn(processLog(root, second), "Session area kept"), 0u);
  EXPECT_TRUE(dumps().empty());

  for (Page& page : pages) {
    // The dead server's session is gone, not answered by another adapter.
    HttpResponse gone = page.call(page.id, "Quillmark_GetVersion");
    EXPECT_EQ(gone.result(), "61009") << page.port << " " << gone.code << " " << gone.body;
    HttpResponse opened = page.client.open(page.port);
    ASSERT_EQ(opened.result(), "0") << opened.body;
    std::string fresh = opened.value("SessionID");
    EXPECT_NE(fresh, page.id);
    EXPECT_EQ(page.call(fresh, "Quillmark_GetVersion").result(), kAdapterVersion);
  }
  EXPECT_EQ(sessionCopies().size(), 2u);
  EXPECT_TRUE(fs::exists(root.sessionFolder(0) + "/" + kAdapterFile));
  EXPECT_EQ(monitor->logCount("Start Quillmark main program"), 2u);
}

}  // namespace
}  // namespace qm::test
