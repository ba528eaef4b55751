// The monitor on a private desktop: Xvfb, a session bus with a tray host and a notification
// server, the real monitor and worker in a program folder of their own with a stand-in server.
// The tests use it as a user would: they read the tray menu and click its entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "monitor_desktop_support.h"
#include "platform/channel.h"
#include "platform/process.h"
#include "util/ipc_message.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

constexpr char kAboutCaption[] = "KVLQuillmark Monitor";
constexpr char kDiagnosisCaption[] = "KVLQuillmark Check";

class MonitorDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why =
            whyNoPrivateDesktop({"/usr/bin/Xvfb", "/usr/bin/dbus-daemon", "/usr/bin/xdotool"},
                                {binDir() + "/KVLQuillmarkMonitor"})) {
      GTEST_SKIP() << *why;
    }
    installCopy(binDir() + "/KVLQuillmarkMonitor", folder, "KVLQuillmarkMonitor");
    installCopy(workerPath(), folder, "KVLQuillmarkWorker");
    installCopy(fixturePath("quillmark_stand_in_server"), folder, "KVLQuillmark");
    setServerMode("stay");
    // This process reaches the programs' channels too.
    setenv("XDG_RUNTIME_DIR", (root.path() + "/run").c_str(), 1);
  }
  void TearDown() override {
    if (IsSkipped()) return;
    Program allStop(root, folder + "/KVLQuillmarkWorker", {"-allstop"}, record);
    allStop.wait(60000);
  }

  void setServerMode(const std::string& mode) { std::ofstream(modeFile) << mode; }

  std::unique_ptr<Program> startMonitor(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = session.environment();
    env.push_back("QUILLMARK_STAND_IN_RECORD=" + servers.path());
    env.push_back("QUILLMARK_STAND_IN_MODE=" + modeFile);
    env.push_back("LC_ALL=en_US.UTF-8");
    // The user's settings stay in the root, whatever this process was given.
    env.push_back("XDG_CONFIG_HOME=" + settingsFolder);
    // The offer of the roots to the user's browser store counts as made: no worker run and no
    // notice of it here (its own test makes the offer).
    fs::create_directories(settingsFolder + "/KVLQuillmark");
    std::ofstream(settingsFolder + "/KVLQuillmark/RootCertificatesOffered")
        << root.path() << "/home/.pki/nssdb\n";
    env.insert(env.end(), extra.begin(), extra.end());
    return std::make_unique<Program>(root, folder + "/KVLQuillmarkMonitor",
                                     std::vector<std::string>{}, record, env);
  }

  // Posts a window command to the running monitor, as a program of the user can.
  bool post(const std::string& frame) {
    return platform::sendChannelMessage("KVLQuillmarkMonitor.exe", frame) ==
           platform::ChannelSend::kDelivered;
  }

  bool setRunning(const char* image) { return !platform::findProcesses(image, true).empty(); }
  bool nothingRuns() {
    return !setRunning("KVLQuillmarkMonitor") && !setRunning("KVLQuillmark") &&
           !setRunning("KVLQuillmarkWorker");
  }

  TempRoot root;
  Record record{root.path() + "/record.txt"};
  Record servers{root.path() + "/servers.txt"};
  std::string modeFile = root.path() + "/server-mode.txt";
  std::string folder = root.path() + "/program";
  std::string settingsFolder = root.path() + "/config";
  std::string settingsFile = settingsFolder + "/KVLQuillmark/KVLQuillmarkConfig";
  DesktopSession session{root};
};

struct LanguageCase {
  std::string locale;
  std::vector<std::string> runningMenu;
  std::string start;
  std::string turnedOn;
  std::string turnedOff;
};

TEST_F(MonitorDesktopTest, MenuAndNoticesFollowTheServerInEachLanguage) {
  session.start();
  // Debug mode is on (the log settings file exists), so its two entries show.
  const std::vector<LanguageCase> cases{
      {"zh_TW.UTF-8",
       {"停止", "重新啟動", "語言", "  繁體中文*", "  英文", "  日文", "  簡體中文", "系統提示*",
        "關於", "檢查代理程式", "-", "螢幕截圖", "關閉除錯模式", "-", "離開"},
       "啟動",
       "已啟動",
       "已關閉"},
      {"en_GB.UTF-8",
       {"Stop", "Restart", "Language", "  TradChinese", "  English*", "  Japanese", "  SimpChinese",
        "System hint*", "About", "Check the agent", "-", "Screenshots", "Turn off debug mode", "-",
        "Quit"},
       "Start",
       "turned on",
       "turned off"},
      {"ja_JP.UTF-8",
       {"停止する", "再起動する", "語言", "  繁体字中国語", "  英語", "  日本語*", "  簡体字中国語",
        "システムメッセージ*", "バージョン情報", "エージェントを確認する", "-",
        "スクリーンショット", "デバッグモードを停止する", "-", "中止"},
       "起動する",
       "起動している",
       "停止している"},
      {"zh_CN.UTF-8",
       {"停止", "重新启动", "語言", "  繁体中文", "  英文", "  日文", "  简体中文*", "系统提示*",
        "关于", "检查代理程序", "-", "萤幕截图", "关闭除错模式", "-", "退出"},
       "启动",
       "已启动",
       "已关闭"},
  };
  std::size_t starts = 0;
  for (const LanguageCase& c : cases) {
    SCOPED_TRACE(c.locale);
    auto monitor = startMonitor({"LC_ALL=" + c.locale});
    ASSERT_TRUE(session.waitMenu(c.runningMenu)) << ::testing::PrintToString(session.menuText());
    EXPECT_TRUE(session.waitNotice("KVLQuillmark " + c.turnedOn));
    EXPECT_TRUE(waitUntil([&] { return servers.count("server 0") == starts + 1; }));

    EXPECT_TRUE(session.click(c.runningMenu[0]));  // stop
    std::vector<std::string> stopped = c.runningMenu;
    stopped.erase(stopped.begin(), stopped.begin() + 2);
    stopped.insert(stopped.begin(), c.start);
    EXPECT_TRUE(session.waitMenu(stopped)) << ::testing::PrintToString(session.menuText());
    EXPECT_TRUE(session.waitNotice("KVLQuillmark " + c.turnedOff));
    EXPECT_FALSE(setRunning("KVLQuillmark"));

    EXPECT_TRUE(session.click(c.start));
    EXPECT_TRUE(session.waitMenu(c.runningMenu));
    EXPECT_TRUE(session.waitNotice("KVLQuillmark " + c.turnedOn, 2));
    EXPECT_TRUE(waitUntil([&] { return servers.count("server 0") == starts + 2; }));
    starts += 2;

    EXPECT_TRUE(session.click(c.runningMenu.back()));  // quit
    EXPECT_EQ(monitor->wait(20000), 0);
    EXPECT_TRUE(waitUntil([&] { return nothingRuns(); }));
  }
  EXPECT_EQ(servers.count("server 0"), 8u);  // two per language, each the first of its run
  EXPECT_EQ(servers.count("end"), 8u);
  EXPECT_EQ(session.noticeRecord.lines().front(), "KVLQuillmark|KVLQuillmark 已啟動||");
}

TEST_F(MonitorDesktopTest, IconShowsTheStateWithTooltipAndIcons) {
  session.start();
  auto monitor = startMonitor();
  ASSERT_TRUE(servers.waitFor("server 0"));
  ASSERT_TRUE(waitUntil([&] { return !session.property("ToolTip").empty(); }));
  EXPECT_EQ(session.property("ToolTip"), "KVLQuillmark|");
  EXPECT_EQ(session.property("Id"), "KVLQuillmark");
  EXPECT_EQ(session.property("Status"), "Active");
  // Drawn from the installed icon files, not left blank.
  std::string running = session.property("IconPixmap");
  EXPECT_FALSE(running.empty());
  EXPECT_EQ(running.find("blank"), std::string::npos) << running;
  session.click("Stop");
  ASSERT_TRUE(waitUntil([&] { return session.property("IconPixmap") != running; }));
  EXPECT_EQ(session.property("IconPixmap").find("blank"), std::string::npos);
}

TEST_F(MonitorDesktopTest, SilentModeLanguageDebugModeAndAboutBox) {
  session.start();
  auto monitor = startMonitor();
  ASSERT_TRUE(session.waitNotice("KVLQuillmark turned on"));

  // Silent mode hides the start and stop notices only.
  ASSERT_TRUE(session.click("System hint"));
  ASSERT_TRUE(waitUntil([&] { return session.menuText().at(7) == "System hint"; }));
  ASSERT_TRUE(session.click("Stop"));
  ASSERT_TRUE(waitUntil([&] { return session.menuText().front() == "Start"; }));
  ASSERT_TRUE(session.click("Start"));
  ASSERT_TRUE(waitUntil([&] { return session.menuText().front() == "Stop"; }));
  ASSERT_TRUE(session.click("Japanese"));
  EXPECT_TRUE(session.waitNotice("に切り替え日本語"));
  ASSERT_TRUE(session.click("英語"));
  EXPECT_TRUE(session.waitNotice("Switch toEnglish"));
  // The server's word that a page's PIN was not tried (one try left) is shown in silent mode.
  ASSERT_TRUE(
      ipc::sendChannelInstruction("KVLQuillmark.exe", ipc::kMonitorChannel, ipc::kPinFinalTry));
  EXPECT_TRUE(session.waitNotice(
      "A web page sent a PIN, but your card locks at the next wrong one. The PIN was not tried: "
      "check it with your card's own software first."));
  EXPECT_EQ(session.noticeCount("KVLQuillmark turned off"), 0u);
  EXPECT_EQ(session.noticeCount("KVLQuillmark turned on"), 1u);

  // Debug mode off: the settings file goes, the watchdog's logging follows, the notice shows.
  const std::string ini = root.path() + "/tmp/KVLQuillmark.ini";
  ASSERT_TRUE(session.click("Turn off debug mode"));
  EXPECT_TRUE(session.waitNotice("Turn off debug mode"));
  EXPECT_FALSE(fs::exists(ini));
  EXPECT_TRUE(waitUntil([&] {
    return countIn(root.logLines(), "[KVLQuillmarkWorker][Normal] Log state: Disable") == 1;
  }));
  EXPECT_TRUE(waitUntil([&] { return session.menuText().size() == 12; }));

  // Debug mode on (its command is not in the menu): the file is written, the watchdog logs
  // again into the desktop's log folder.
  ASSERT_TRUE(post("WM_COMMAND 61005"));
  EXPECT_TRUE(session.waitNotice("Turn on debug mode"));
  ASSERT_TRUE(fs::exists(ini));
  std::ifstream in(ini);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "[KVLQuillmark]\nLog File=" + root.path() +
                         "/home/QuillmarkLog/KVLQuillmark.txt\nLog Level=5");
  sleepMs(1000);  // the watchdog rests a moment after each switch
  Record peer(root.path() + "/peer.txt");
  EXPECT_EQ(
      runPeer(root, peer, {"window", "KVLQuillmarkWatchdog", "QuillmarkInstruction_Start", "ok"}),
      0);
  auto watchdogLogged = [&] {
    std::error_code ignored;
    for (const auto& file : fs::directory_iterator(root.path() + "/home/QuillmarkLog", ignored)) {
      std::ifstream log(file.path());
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      if (text.find("[KVLQuillmarkWorker][Normal] Receive message: QuillmarkInstruction_Start") !=
          std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(waitUntil(watchdogLogged));

  // The About box: one, however often it is asked for; a debug switch closes it.
  ASSERT_TRUE(session.click("About"));
  ASSERT_TRUE(waitUntil([&] { return session.windowsTitled(kAboutCaption) == 1; }));
  ASSERT_TRUE(session.click("About"));
  ASSERT_TRUE(session.client({"activate"}));
  sleepMs(1000);
  EXPECT_EQ(session.windowsTitled(kAboutCaption), 1);
  ASSERT_TRUE(session.click("Turn off debug mode"));
  EXPECT_TRUE(waitUntil([&] { return session.windowsTitled(kAboutCaption) == 0; }));

  // Clicking the icon opens it too.
  ASSERT_TRUE(session.client({"activate"}));
  EXPECT_TRUE(waitUntil([&] { return session.windowsTitled(kAboutCaption) == 1; }));
  ASSERT_TRUE(post("WM_COMMAND 61014"));
  EXPECT_TRUE(waitUntil([&] { return session.windowsTitled(kAboutCaption) == 0; }));

  // "Check the agent": the worker's verdict lines in a box of their own, which holds the one
  // message box until it is closed (the About box waits).
  ASSERT_TRUE(session.click("Check the agent"));
  EXPECT_TRUE(waitUntil([&] { return session.windowsTitled(kDiagnosisCaption) == 1; }, 60000));
  ASSERT_TRUE(session.click("About"));
  sleepMs(500);
  EXPECT_EQ(session.windowsTitled(kAboutCaption), 0);
}

TEST_F(MonitorDesktopTest, ASecondMonitorOpensTheFirstOnesAboutBoxAndEnds) {
  session.start();
  auto monitor = startMonitor();
  ASSERT_TRUE(servers.waitFor("server 0"));
  ASSERT_TRUE(session.waitNotice("KVLQuillmark turned on"));
  auto second = startMonitor();
  EXPECT_EQ(second->wait(20000), 0);
  EXPECT_TRUE(waitUntil([&] { return session.windowsTitled(kAboutCaption) == 1; }));
  EXPECT_TRUE(monitor->running());
  EXPECT_EQ(servers.count("server 0"), 1u);
  EXPECT_EQ(session.trayRecord.count("host ready"), 1u);
  EXPECT_EQ(session.registrations(), 1u);
}

TEST_F(MonitorDesktopTest, KeeperStartsAFailingServerEightTimesThenGivesUp) {
  session.start();
  setServerMode("exit");
  auto monitor = startMonitor();
  ASSERT_TRUE(
      monitor->waitLog("[Keeper] Restart main program too many times, shutdown Keeper", 30000));
  std::vector<std::string> expected;
  for (int attempt = 0; attempt <= 7; ++attempt) {
    expected.push_back("server " + std::to_string(attempt));
  }
  EXPECT_EQ(servers.lines(), expected);
  sleepMs(1500);
  EXPECT_EQ(servers.lines().size(), 8u);
  EXPECT_TRUE(monitor->running());
}

TEST_F(MonitorDesktopTest, AfterRestartAFailingServerIsRestartedWithoutLimit) {
  session.start();
  auto monitor = startMonitor();
  ASSERT_TRUE(servers.waitFor("server 0"));
  ASSERT_TRUE(waitUntil([&] { return setRunning("KVLQuillmark"); }));
  ASSERT_TRUE(session.click("Restart"));
  EXPECT_TRUE(session.waitNotice("KVLQuillmark already restarted"));
  EXPECT_TRUE(waitUntil([&] { return servers.count("server 0") == 2; }));
  EXPECT_EQ(session.noticeCount("KVLQuillmark turned off"), 0u);

  // From now on the server ends as soon as it starts; it is started again, always as 0.
  setServerMode("exit");
  Record peer(root.path() + "/peer.txt");
  runPeer(root, peer, {"window", "KVLQuillmark.exe", "QuillmarkInstruction_Suicide", "ok"});
  EXPECT_TRUE(waitUntil([&] { return servers.count("server 0") >= 12; }, 30000));
  EXPECT_EQ(servers.count("server 1"), 0u);
  EXPECT_FALSE(monitor->logHas("too many times"));
  ASSERT_TRUE(post("WM_COMMAND 61002"));  // Start, whatever the menu shows at this moment
  EXPECT_TRUE(monitor->waitLog("too many times", 30000));
}

TEST_F(MonitorDesktopTest, LockedSessionWaitsForTheUnlockThenStartsWithZero) {
  std::string fakeLogind = fixturePath("quillmark_fake_logind");
  if (!fs::exists(fakeLogind)) GTEST_SKIP() << "needs the stand-in logind";
  session.start();
  std::string socket = root.path() + "/system-bus";
  std::ofstream(root.path() + "/system-bus.conf")
      << "<busconfig><type>system</type><listen>unix:path=" << socket
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
         "<allow user=\"*\"/><allow own=\"*\"/>"
         "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
         "</policy></busconfig>\n";
  Program bus(root, "/usr/bin/dbus-daemon",
              {"--config-file=" + root.path() + "/system-bus.conf", "--nofork", "--nopidfile"},
              record);
  ASSERT_TRUE(waitUntil([&] { return fs::exists(socket); }));
  std::string systemBus = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + socket;
  std::string commands = root.path() + "/logind-commands.txt";
  Record logind(root.path() + "/logind.txt");
  Program fake(root, fakeLogind, {commands, logind.path()}, logind, {systemBus});
  ASSERT_TRUE(logind.waitFor("logind ready"));

  auto monitor = startMonitor({systemBus});
  ASSERT_TRUE(servers.waitFor("server 0"));
  // The monitor's receivers and the server's have asked for the session.
  ASSERT_TRUE(waitUntil([&] { return logind.count("asked GetSession") >= 3; }));
  sleepMs(500);

  // Again until the server sees it: the first may come before every receiver listens.
  bool ended = false;
  for (int attempt = 0; attempt < 5 && !ended; ++attempt) {
    std::ofstream(commands, std::ios::app) << "Lock\n";
    ended = servers.waitFor("end", 2000);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(monitor->waitLog("[Keeper] Detect user switch out event, into sleep mode"));
  sleepMs(2500);
  EXPECT_EQ(servers.count("server 0"), 1u);

  std::ofstream(commands, std::ios::app) << "Unlock\n";
  EXPECT_TRUE(waitUntil([&] { return servers.count("server 0") == 2; }));
  EXPECT_EQ(servers.count("server 1"), 0u);
}

TEST_F(MonitorDesktopTest, QuitLeavesNothingAndAKilledMonitorIsReset) {
  session.start();
  auto monitor = startMonitor();
  ASSERT_TRUE(servers.waitFor("server 0"));
  ASSERT_TRUE(waitUntil([&] { return countIn(root.logLines(), "getMutexLock: Success") == 1; }));

  // Ended from outside: the watchdog's reset brings up a new monitor (and with it a server).
  monitor->kill();
  EXPECT_TRUE(waitUntil([&] { return countIn(root.logLines(), "Reset complete") == 1; }, 30000));
  EXPECT_TRUE(waitUntil([&] { return setRunning("KVLQuillmarkMonitor"); }));
  EXPECT_TRUE(waitUntil([&] { return servers.count("server 0") == 2; }));
  EXPECT_TRUE(waitUntil([&] { return session.registrations() == 2; }));
  EXPECT_TRUE(waitUntil([&] { return countIn(root.logLines(), "getMutexLock: Success") == 2; }));

  // Quit from the new monitor's menu: no server, no watchdog, no monitor.
  ASSERT_TRUE(waitUntil([&] { return session.menuText().front() == "Stop"; }));
  ASSERT_TRUE(session.click("Quit"));
  EXPECT_TRUE(waitUntil([&] { return nothingRuns(); }, 20000));
  sleepMs(1500);
  EXPECT_TRUE(nothingRuns());
  EXPECT_EQ(countIn(root.logLines(), "Reset complete"), 1u);
  // Nothing of the set is left in the runtime folder but its (empty) folders.
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(root.path() + "/run/KVLQuillmark")) {
    if (!entry.is_directory()) left.push_back(entry.path().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Width and height from a PNG's header; {0, 0} when it is none.
std::pair<std::uint32_t, std::uint32_t> pngSize(const std::string& path) {
  std::string bytes = fileText(path);
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto number = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
      value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  return {number(16), number(20)};
}

std::vector<std::string> pngFiles(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    if (entry.path().extension() == ".png") out.push_back(entry.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(MonitorDesktopTest, SettingsFileSwitchesAndPrintScreen) {
  // A file holding one switch: read, then written whole with all three.
  fs::create_directories(settingsFolder + "/KVLQuillmark");
  std::ofstream(settingsFile) << "silentmode=true";
  session.start();
  auto monitor = startMonitor();
  ASSERT_TRUE(servers.waitFor("server 0"));
  ASSERT_TRUE(waitUntil([&] { return session.menuText().front() == "Stop"; }));
  EXPECT_EQ(fileText(settingsFile), "isScreenShot=false\nsilentmode=true\nautocheckupdate=true\n");
  EXPECT_EQ(session.menuText().at(7), "System hint");  // checked only while notices show
  sleepMs(1000);
  EXPECT_EQ(session.noticeCount("KVLQuillmark turned on"), 0u);

  // Each flip is saved at once: the menu's two switches and the update check's command.
  struct Flip {
    std::string label;  // "" posts the command instead
    std::string fileAfter;
  };
  const std::vector<Flip> flips{
      {"System hint", "isScreenShot=false\nsilentmode=false\nautocheckupdate=true\n"},
      {"Screenshots", "isScreenShot=true\nsilentmode=false\nautocheckupdate=true\n"},
      {"", "isScreenShot=true\nsilentmode=false\nautocheckupdate=false\n"},
  };
  for (const Flip& flip : flips) {
    SCOPED_TRACE(flip.label);
    ASSERT_TRUE(flip.label.empty() ? post("WM_COMMAND 61018") : session.click(flip.label));
    EXPECT_TRUE(waitUntil([&] { return fileText(settingsFile) == flip.fileAfter; }))
        << fileText(settingsFile);
  }
  EXPECT_TRUE(monitor->waitLog("Click ScreenCutter"));

  // Print held for a second and a half: one screenshot of the whole screen on the desktop, and
  // a notice naming it.
  const std::string desktop = root.path() + "/home";
  ASSERT_TRUE(session.click("About"));  // something on the screen to capture
  ASSERT_TRUE(waitUntil([&] { return session.windowsTitled(kAboutCaption) == 1; }));
  ASSERT_TRUE(session.xdotool({"keydown", "Print", "sleep", "1.5", "keyup", "Print"}));
  ASSERT_TRUE(waitUntil([&] { return pngFiles(desktop).size() == 1; }));
  const std::string shot = pngFiles(desktop).front();
  EXPECT_TRUE(fs::path(shot).filename().string().starts_with("KVLQuillmark Screenshots 20"))
      << shot;
  EXPECT_TRUE(session.waitNotice("Output " + shot + " to desktop success"));
  EXPECT_EQ(pngSize(shot), std::make_pair(std::uint32_t{1024}, std::uint32_t{768}));
  sleepMs(500);
  EXPECT_EQ(pngFiles(desktop).size(), 1u);
  if (const char* keep = std::getenv("QUILLMARK_KEEP_SCREENSHOT")) {
    std::error_code ignored;
    fs::copy_file(shot, keep, fs::copy_options::overwrite_existing, ignored);
  }

  // The update check: the updater is not in the program folder.
  ASSERT_TRUE(post("WM_COMMAND 61017"));
  EXPECT_TRUE(monitor->waitLog("Check Quillmark: " + folder + "/QuillmarkUpgrader"));
  EXPECT_TRUE(monitor->waitLog("ShellExecute error:2"));
}

// The hidden sequences read only the keys the About box receives: typed with the box closed, or
// into another program while it is open, they do nothing and nothing is logged.
TEST_F(MonitorDesktopTest, KeySequenceCountsOnlyKeysTypedIntoTheAboutBox) {
  session.start();
  ASSERT_TRUE(session.startWindowManager());
  auto monitor = startMonitor();
  ASSERT_TRUE(session.waitNotice("KVLQuillmark turned on"));
  const std::vector<std::string> arrows{"Up", "Up", "Down", "Down", "Left", "Right"};
  const std::vector<std::string> letters{"q", "u", "i", "l", "l", "m",
                                         "a", "r", "k", "l", "o", "g"};
  // The box's own key events: nothing polls, so a press may be as quick as a typist's.
  const std::string kQuickPress = "0.05";
  const std::string ini = root.path() + "/tmp/KVLQuillmark.ini";
  ASSERT_TRUE(fs::exists(ini));  // debug mode is on
  auto pressedLines = [&] {
    std::size_t count = countIn(root.logLines(), "User pressed: ");
    std::error_code ignored;
    for (const auto& file : fs::directory_iterator(root.path() + "/home/QuillmarkLog", ignored)) {
      std::istringstream lines(fileText(file.path()));
      for (std::string line; std::getline(lines, line);) {
        count += line.find("User pressed: ") != std::string::npos;
      }
    }
    return count;
  };
  auto nothingHappens = [&](const std::vector<std::string>& keys) {
    const std::size_t notices = session.notices().size();
    ASSERT_TRUE(session.typeKeys(keys, kQuickPress));
    sleepMs(1000);
    EXPECT_EQ(pressedLines(), 0u);
    EXPECT_EQ(session.notices().size(), notices);
    EXPECT_TRUE(fs::exists(ini));
  };

  // The box closed.
  nothingHappens(arrows);

  // The box open, another program in front of it.
  ASSERT_TRUE(session.click("About"));
  ASSERT_TRUE(waitUntil([&] { return session.windowsTitled(kAboutCaption) == 1; }));
  auto other = session.openWindow("Other", 60000);
  ASSERT_TRUE(other);
  ASSERT_TRUE(session.activate("Other"));
  nothingHappens(arrows);
  nothingHappens(letters);
  EXPECT_EQ(session.windowsTitled(kAboutCaption), 1);

  // Typed into the box: debug mode switches, the box closes, the notice shows; twice.
  struct Round {
    const std::vector<std::string>& keys;
    std::string notice;
    bool iniAfter;
  };
  for (const Round& round :
       {Round{arrows, "Turn off debug mode", false}, Round{letters, "Turn on debug mode", true}}) {
    SCOPED_TRACE(round.notice);
    if (session.windowsTitled(kAboutCaption) == 0) {
      ASSERT_TRUE(session.click("About"));
      ASSERT_TRUE(waitUntil([&] { return session.windowsTitled(kAboutCaption) == 1; }));
    }
    ASSERT_TRUE(session.activate(kAboutCaption));
    ASSERT_TRUE(session.typeKeys(round.keys, kQuickPress));
    EXPECT_TRUE(session.waitNotice(round.notice));
    EXPECT_TRUE(waitUntil([&] { return session.windowsTitled(kAboutCaption) == 0; }));
    EXPECT_EQ(fs::exists(ini), round.iniAfter);
  }
  EXPECT_TRUE(monitor->waitLog("User pressed: 26"));
  EXPECT_TRUE(waitUntil([&] { return pressedLines() > 0; }));
}

TEST_F(MonitorDesktopTest, WithoutATrayHostTheMonitorRunsAndAddsItsIconWhenOneAppears) {
  session.start(false);
  auto monitor = startMonitor();
  ASSERT_TRUE(monitor->waitLog("Add icon: fail"));
  EXPECT_TRUE(session.waitNotice("KVLQuillmark turned on"));
  EXPECT_TRUE(servers.waitFor("server 0"));

  session.startTrayHost();
  EXPECT_TRUE(waitUntil([&] { return session.registrations() == 1; }));
  EXPECT_TRUE(monitor->waitLog("Add icon: Success"));
  EXPECT_EQ(monitor->logCount("Add icon: fail"), 1u);
  EXPECT_TRUE(waitUntil([&] { return session.menuText().front() == "Stop"; }));

  // The panel restarts: the icon is registered with the new host.
  session.startTrayHost();
  EXPECT_TRUE(waitUntil([&] { return session.registrations() == 2; }));
  EXPECT_TRUE(waitUntil([&] { return session.menuText().front() == "Stop"; }));
}

// Start and Restart chosen by the user always begin at attempt 0: right after a Stop (while the
// keeper still decides about the server's end), and after the keeper gave up on a server that
// kept ending, which they bring back. The limit of eight automatic starts stays.
TEST_F(MonitorDesktopTest, UserStartBeginsAtZeroAndRevivesAKeeperThatGaveUp) {
  session.start();
  setServerMode("exit");
  auto monitor = startMonitor();
  const std::string gaveUp = "[Keeper] Restart main program too many times, shutdown Keeper";
  ASSERT_TRUE(monitor->waitLog(gaveUp, 30000));
  ASSERT_EQ(servers.lines().size(), 8u);

  setServerMode("stay");
  ASSERT_TRUE(waitUntil([&] { return session.menuText().front() == "Start"; }));
  ASSERT_TRUE(session.click("Start"));
  EXPECT_TRUE(waitUntil([&] { return servers.count("server 0") == 2; }));
  EXPECT_TRUE(waitUntil([&] { return session.menuText().front() == "Stop"; }));
  ASSERT_TRUE(waitUntil([&] { return setRunning("KVLQuillmark"); }));

  // Stop, and Start at once.
  ASSERT_TRUE(post("WM_COMMAND 61001"));
  ASSERT_TRUE(post("WM_COMMAND 61002"));
  EXPECT_TRUE(waitUntil([&] { return servers.count("server 0") == 3; }));
  EXPECT_EQ(servers.count("server 1"), 1u);  // the first run's only

  // The server fails from now on: eight starts (0 to 7), then the keeper gives up again, and the
  // user's Restart brings it back.
  setServerMode("exit");
  Record peer(root.path() + "/peer.txt");
  runPeer(root, peer, {"window", "KVLQuillmark.exe", "QuillmarkInstruction_Suicide", "ok"});
  ASSERT_TRUE(waitUntil([&] { return monitor->logCount(gaveUp) == 2; }, 30000));
  EXPECT_EQ(servers.count("server 7"), 2u);
  setServerMode("stay");
  ASSERT_TRUE(post("WM_COMMAND 61003"));
  EXPECT_TRUE(waitUntil([&] { return servers.count("server 0") == 4; }));
  EXPECT_TRUE(session.waitNotice("KVLQuillmark already restarted"));
  EXPECT_TRUE(monitor->running());
}

// A Restart in silent mode shows no notice and leaves none pending: the next Stop, with notices
// on again, says so.
TEST_F(MonitorDesktopTest, ARestartInSilentModeDoesNotSwallowTheNextStopNotice) {
  fs::create_directories(settingsFolder + "/KVLQuillmark");
  std::ofstream(settingsFile) << "isScreenShot=false\nsilentmode=true\nautocheckupdate=true\n";
  session.start();
  auto monitor = startMonitor();
  ASSERT_TRUE(servers.waitFor("server 0"));
  ASSERT_TRUE(waitUntil([&] { return setRunning("KVLQuillmark"); }));
  ASSERT_TRUE(post("WM_COMMAND 61003"));
  ASSERT_TRUE(waitUntil([&] { return servers.count("server 0") == 2; }));
  ASSERT_TRUE(waitUntil([&] { return session.menuText().front() == "Stop"; }));
  ASSERT_TRUE(session.click("System hint"));
  ASSERT_TRUE(waitUntil([&] { return session.menuText().at(7) == "System hint*"; }));
  ASSERT_TRUE(session.click("Stop"));
  EXPECT_TRUE(session.waitNotice("KVLQuillmark turned off"));
  EXPECT_EQ(session.noticeCount("KVLQuillmark already restarted"), 0u);
}

// A monitor that gets its lock while another monitor's window exists opens that one's About box
// and ends before its keeper starts: the running server is left alone.
TEST_F(MonitorDesktopTest, AMonitorThatEndsAtTheWindowCheckLeavesTheServerRunning) {
  session.start();
  Program server(
      root, folder + "/KVLQuillmark", {"0"}, record,
      {"QUILLMARK_STAND_IN_RECORD=" + servers.path(), "QUILLMARK_STAND_IN_MODE=" + modeFile});
  ASSERT_TRUE(servers.waitFor("server 0"));
  Record window(root.path() + "/window.txt");
  Program other(root, fixturePath("quillmark_ipc_peer"), {"listen", "KVLQuillmarkMonitor.exe"},
                window);
  ASSERT_TRUE(window.waitFor("ready"));
  auto monitor = startMonitor();
  EXPECT_EQ(monitor->wait(20000), 0);
  sleepMs(1000);
  EXPECT_TRUE(server.running());
  EXPECT_FALSE(servers.has("end"));
  EXPECT_FALSE(monitor->logHas("Start Quillmark main program"));
}

// A translated desktop (user-dirs.dirs names ~/Schreibtisch): the screenshot and the debug log
// folder go there, and no ~/Desktop is made.
TEST_F(MonitorDesktopTest, ATranslatedDesktopTakesTheScreenshotsAndTheLogFolder) {
  const std::string home = root.path() + "/home";
  const std::string desktop = home + "/Schreibtisch";
  fs::create_directories(desktop);
  fs::create_directories(settingsFolder + "/KVLQuillmark");
  std::ofstream(settingsFolder + "/user-dirs.dirs")
      << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  std::ofstream(settingsFile) << "isScreenShot=true\nsilentmode=false\nautocheckupdate=true\n";
  session.start();
  auto monitor = startMonitor({"XDG_DESKTOP_DIR="});
  ASSERT_TRUE(servers.waitFor("server 0"));
  ASSERT_TRUE(session.waitNotice("KVLQuillmark turned on"));

  ASSERT_TRUE(post("WM_COMMAND 61005"));  // debug mode on: the log settings name the folder
  ASSERT_TRUE(session.waitNotice("Turn on debug mode"));
  EXPECT_EQ(fileText(root.path() + "/tmp/KVLQuillmark.ini"),
            "[KVLQuillmark]\nLog File=" + desktop + "/QuillmarkLog/KVLQuillmark.txt\nLog Level=5");
  EXPECT_TRUE(fs::is_directory(desktop + "/QuillmarkLog"));

  ASSERT_TRUE(session.click("About"));  // something on the screen
  ASSERT_TRUE(waitUntil([&] { return session.windowsTitled(kAboutCaption) == 1; }));
  ASSERT_TRUE(session.xdotool({"keydown", "Print", "sleep", "0.3", "keyup", "Print"}));
  ASSERT_TRUE(waitUntil([&] { return pngFiles(desktop).size() == 1; }));
  const std::string shot = pngFiles(desktop).front();
  EXPECT_TRUE(session.waitNotice("Output " + shot + " to desktop success"));
  EXPECT_FALSE(fs::exists(home + "/Desktop"));
  if (const char* keep = std::getenv("QUILLMARK_KEEP_SCREENSHOT")) {
    std::error_code ignored;
    fs::copy_file(shot, keep, fs::copy_options::overwrite_existing, ignored);
  }
}

// The debug-mode event cannot be made (a folder stands at its name): the start-up's Error line
// carries the system's error code, and the monitor runs on.
TEST_F(MonitorDesktopTest, ADebugEventThatCannotBeMadeIsLoggedWithItsErrorCode) {
  const std::string runtime = root.path() + "/run/KVLQuillmark";
  fs::create_directories(runtime + "/events/KVLQuillmark_DEBUG_MODE");
  fs::permissions(runtime, fs::perms::owner_all);  // else refused as open to others
  session.start();
  auto monitor = startMonitor();
  EXPECT_TRUE(monitor->waitLog("[Error] Monitor debugStatusUpdateEvent init failed. 21"))
      << monitor->logText();
  EXPECT_TRUE(servers.waitFor("server 0"));
}

}  // namespace
}  // namespace qm::test
