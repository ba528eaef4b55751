// A private desktop session for the monitor's tests: Xvfb, a session bus with a tray host and a
// notification server (tests/fixtures), a program folder with the monitor, the worker and a
// stand-in server, and the tray host's client to read the menu and click it as a user would.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ipc_test_support.h"

namespace qm::test {

inline std::string fixturePath(const std::string& name) {
  return binDir() + "/../tests/fixtures/" + name;
}

// Why a private desktop cannot be had here, or nullopt: another set of ours runs on this machine
// (its instructions would reach ours), or a needed system program or built program is missing.
inline std::optional<std::string> whyNoPrivateDesktop(const std::vector<std::string>& tools,
                                                      const std::vector<std::string>& programs) {
  if (auto why = foreignProcesses({"KVLQuillmarkMonitor", "KVLQuillmark", "KVLQuillmarkWorker"}))
    return why;
  for (const std::string& tool : tools)
    if (!std::filesystem::exists(tool)) return "needs " + tool;
  for (const std::string& program : programs)
    if (!std::filesystem::exists(program)) return "not built: " + program;
  return std::nullopt;
}

// A process's arguments after its program name, from /proc.
inline std::vector<std::string> processArguments(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> out;
  for (std::string part; std::getline(in, part, '\0');) out.push_back(part);
  if (!out.empty()) out.erase(out.begin());
  return out;
}

// One line of the tray host's menu listing.
struct MenuLine {
  int depth = 0;
  int id = 0;
  std::string type;  // "standard" or "separator"
  std::string label;
  std::string toggle;  // "checkmark" or ""
  int state = -1;      // 1 checked, 0 not, -1 no toggle
};

class DesktopSession {
 public:
  explicit DesktopSession(const TempRoot& root) : root_(root) {}
  // Xvfb is killed with the session's other programs; its lock and socket, which a killed
  // server leaves behind, go with it.
  ~DesktopSession() {
    windowManager_.reset();
    x_.reset();
    if (!display_.empty()) {
      std::error_code ignored;
      std::filesystem::remove("/tmp/.X" + display_.substr(1) + "-lock", ignored);
      std::filesystem::remove("/tmp/.X11-unix/X" + display_.substr(1), ignored);
    }
  }
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Xvfb on a display of its own (or on that number, as a display manager reuses :0) and the
  // session bus; the tray host and the notice server when asked.
  void start(bool trayHost = true, int displayNumber = 0) {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 5 && !x_; ++attempt) {
      int number = displayNumber != 0 ? displayNumber : 1000 + static_cast<int>(random() % 29000);
      if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
          std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) {
        continue;
      }
      display_ = ":" + std::to_string(number);
      // -noreset: an X server resets when its last client leaves and refuses connections for
      // that moment. A real desktop always holds other clients; here a monitor taking over from
      // the one that just ended would meet the reset and find no display.
      x_ = std::make_unique<Program>(root_, "/usr/bin/Xvfb",
                                     std::vector<std::string>{display_, "-noreset", "-screen", "0",
                                                              "1024x768x24", "-nolisten", "tcp"},
                                     record_);
      if (!waitUntil([&] {
            return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number));
          })) {
        x_.reset();
        display_.clear();
      }
    }
    ASSERT_TRUE(x_) << "no Xvfb";
    busSocket_ = root_.path() + "/session-bus";
    std::ofstream(root_.path() + "/session-bus.conf")
        << "<busconfig><type>session</type><listen>unix:path=" << busSocket_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
           "</policy></busconfig>\n";
    bus_ = std::make_unique<Program>(
        root_, "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--config-file=" + root_.path() + "/session-bus.conf", "--nofork",
                                 "--nopidfile"},
        record_);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(busSocket_); })) << "no bus";
    notices_ = std::make_unique<Program>(root_, fixturePath("quillmark_notice_server"),
                                         std::vector<std::string>{noticeRecord.path()}, record_,
                                         environment());
    if (trayHost) startTrayHost();
  }

  // The end of the desktop as a logout brings it: the panel and the notification server go,
  // the X server is ended, then the session bus.
  void logout() {
    host_.reset();
    notices_.reset();
    if (x_) x_->terminate();
    if (bus_) bus_->terminate();
    x_.reset();
    bus_.reset();
    std::error_code ignored;
    std::filesystem::remove(busSocket_, ignored);
  }
  // The session bus alone ends (the display stays).
  void endBus() {
    if (bus_) bus_->terminate();
    bus_.reset();
  }
  int displayNumber() const { return display_.empty() ? 0 : std::stoi(display_.substr(1)); }

  // A tray host (again: a host that restarts, as a panel does).
  void startTrayHost() {
    host_.reset();
    host_ = std::make_unique<Program>(root_, fixturePath("quillmark_tray_host"),
                                      std::vector<std::string>{"host", trayRecord.path()}, record_,
                                      environment());
    ASSERT_TRUE(trayRecord.waitFor("host ready"));
  }

  // An EWMH window manager (openbox), for tests of which window has the focus; true once it
  // manages new windows.
  bool startWindowManager() {
    // Its themes are where the system keeps them, not among the programs' icons.
    std::vector<std::string> env = root_.environment();
    env.push_back("DISPLAY=" + display_);
    windowManager_ = platform::ChildProcess::start("/usr/bin/openbox", {"--sm-disable"}, env,
                                                   root_.path() + "/openbox-output.txt");
    // openbox names itself before it manages new windows: a probe window that gets managed
    // shows that it is done.
    for (int attempt = 0; windowManager_ && attempt < 40; ++attempt) {
      auto probe = openWindow("Probe", 0, {"--wait", "500"});
      if (probe && probe->wait(5000) == 0) return true;
    }
    return false;
  }

  // A window of another program (the window maker fixture), held for `holdMs`; nullopt when it
  // did not come (or, with a window manager, was not managed).
  std::optional<platform::ChildProcess> openWindow(const std::string& title, int holdMs,
                                                   const std::vector<std::string>& options = {}) {
    std::vector<std::string> env = root_.environment();
    for (const std::string& entry : environment()) env.push_back(entry);
    const std::string output = root_.path() + "/window-" + std::to_string(++windows_) + ".txt";
    std::vector<std::string> args = options;
    args.push_back(std::to_string(holdMs));
    args.push_back(title);
    auto process =
        platform::ChildProcess::start(fixturePath("quillmark_window_maker"), args, env, output);
    if (!process) return std::nullopt;
    bool ready = waitUntil(
        [&] {
          std::ifstream in(output);
          std::string line;
          while (std::getline(in, line)) {
            if (line == "ready" || line == "unmanaged") return true;
          }
          return !process->running();
        },
        40000);
    std::ifstream in(output);
    std::string line;
    std::getline(in, line);
    if (!ready || line != "ready") return std::nullopt;
    return process;
  }

  // Gives the focus to the shown window titled exactly so, through the window manager.
  bool activate(const std::string& title) const {
    return xdotool(
        {"search", "--onlyvisible", "--name", "^" + title + "$", "windowactivate", "--sync"});
  }

  // What every program of the session sees.
  std::vector<std::string> environment() const {
    return {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=unix:path=" + busSocket_,
            "XDG_DATA_DIRS=" + binDir() + "/../share"};
  }

  // The tray host's client: its output, nullopt when it failed.
  std::optional<std::string> client(const std::vector<std::string>& args) const {
    std::string out = root_.path() + "/tray-client.txt";
    std::filesystem::remove(out);
    std::vector<std::string> env = root_.environment();
    for (const std::string& entry : environment()) env.push_back(entry);
    auto process =
        platform::ChildProcess::start(fixturePath("quillmark_tray_host"), args, env, out);
    if (!process || process->wait(30000) != 0) return std::nullopt;
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::vector<MenuLine> menu() const {
    std::vector<MenuLine> lines;
    std::optional<std::string> text = client({"menu"});
    if (!text) return lines;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      MenuLine entry;
      std::size_t indent = line.find_first_not_of(' ');
      entry.depth = static_cast<int>(indent / 2);
      std::vector<std::string> parts = tool::split(line.substr(indent), "|");
      if (parts.size() < 5) continue;
      entry.id = std::stoi(parts[0]);
      entry.type = parts[1];
      entry.label = parts[2];
      entry.toggle = parts[3];
      entry.state = std::stoi(parts[4]);
      lines.push_back(entry);
    }
    return lines;
  }

  // The labels as a user reads them: "-" for a separator, "  " before a submenu's entries, "*"
  // after a checked one.
  std::vector<std::string> menuText() const {
    std::vector<std::string> out;
    for (const MenuLine& line : menu()) {
      std::string shown = line.type == "separator" ? "-" : line.label;
      if (line.state == 1) shown += "*";
      out.push_back(std::string(2 * line.depth, ' ') + shown);
    }
    return out;
  }

  bool waitMenu(const std::vector<std::string>& expected, int timeoutMs = 10000) const {
    return waitUntil([&] { return menuText() == expected; }, timeoutMs);
  }

  // Clicks the entry with that label (in a submenu too).
  bool click(const std::string& label) const {
    for (const MenuLine& line : menu()) {
      if (line.label == label) return client({"click", std::to_string(line.id)}).has_value();
    }
    return false;
  }

  std::string property(const std::string& name) const {
    std::optional<std::string> text = client({"props"});
    if (!text) return "";
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
    }
    return "";
  }

  // Top-level windows titled exactly so, through xdotool.
  int windowsTitled(const std::string& title) const {
    std::string out = root_.path() + "/xdotool.txt";
    std::filesystem::remove(out);
    std::vector<std::string> env = root_.environment();
    for (const std::string& entry : environment()) env.push_back(entry);
    auto process = platform::ChildProcess::start(
        "/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"}, env, out);
    if (process) process->wait(10000);
    std::ifstream in(out);
    int count = 0;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) ++count;
    }
    return count;
  }

  // Runs xdotool with these arguments (a chain of commands) to its end; true when it ran.
  bool xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> env = root_.environment();
    for (const std::string& entry : environment()) env.push_back(entry);
    auto process = platform::ChildProcess::start("/usr/bin/xdotool", args, env,
                                                 root_.path() + "/xdotool-run.txt");
    return process && process->wait(30000) == 0;
  }

  // Presses each key as a person does, long enough for a watcher that polls.
  bool typeKeys(const std::vector<std::string>& keys,
                const std::string& holdSeconds = "0.25") const {
    std::vector<std::string> args;
    for (const std::string& key : keys) {
      args.insert(args.end(), {"keydown", key, "sleep", holdSeconds, "keyup", key, "sleep", "0.1"});
    }
    return xdotool(args);
  }

  const std::string& display() const { return display_; }

  // Items the tray host took so far.
  std::size_t registrations() const {
    std::size_t count = 0;
    for (const std::string& line : trayRecord.lines()) count += line.starts_with("registered ");
    return count;
  }

  // The notices shown, as "summary" texts.
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (const std::string& line : noticeRecord.lines()) {
      std::vector<std::string> parts = tool::split(line, "|");
      if (parts.size() >= 2) out.push_back(parts[1]);
    }
    return out;
  }
  std::size_t noticeCount(const std::string& text) const {
    auto all = notices();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
  }
  bool waitNotice(const std::string& text, std::size_t count = 1, int timeoutMs = 10000) const {
    return waitUntil([&] { return noticeCount(text) >= count; }, timeoutMs);
  }

 private:
  const TempRoot& root_;

 public:
  Record noticeRecord{root_.path() + "/notices.txt"};
  Record trayRecord{root_.path() + "/tray.txt"};

 private:
  Record record_{root_.path() + "/session-record.txt"};
  std::string display_;
  std::string busSocket_;
  std::unique_ptr<Program> x_;
  std::unique_ptr<Program> bus_;
  std::unique_ptr<Program> host_;
  std::unique_ptr<Program> notices_;
  std::optional<platform::ChildProcess> windowManager_;
  int windows_ = 0;
};

}  // namespace qm::test
