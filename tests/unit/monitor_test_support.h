// What the monitor parts' tests share: a private home with the log switched on, and a virtual
// X display of their own.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../fixtures/platform_helper/helper_client.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "util/diag.h"
#include "util/zdlog.h"

namespace qm::monitor::testing {

using platform::testing::TempRoot;

// HOME, TMPDIR and the config folder in a private root, logging into <root>/log.
class MonitorRoot {
 public:
  MonitorRoot() {
    root_.setFolder("HOME", "home");
    root_.setFolder("TMPDIR", "tmp");
    root_.setFolder("XDG_CONFIG_HOME", "config");
    root_.setEnv("XDG_DESKTOP_DIR", std::nullopt);
    root_.writeLogSettings("tmp", "log/monitor.txt");
    diag::setLog("QuillmarkMonitor-TEST");
    setUpLines_ = allLogTexts().size();  // "Log state: Enable"
  }
  ~MonitorRoot() {
    diag::disable();
    zdlog::reset();
  }

  std::string operator/(const std::string& name) const { return root_ / name; }
  // Texts logged since the set-up, after "[QuillmarkMonitor-TEST]", e.g. "[Normal] Check
  // Quillmark: /x".
  std::vector<std::string> logTexts() const {
    std::vector<std::string> texts = allLogTexts();
    texts.erase(texts.begin(), texts.begin() + static_cast<long>(setUpLines_));
    return texts;
  }

  void setEnv(const std::string& name, const std::optional<std::string>& value) {
    root_.setEnv(name, value);
  }

 private:
  // From the writer's daily files in <root>/log.
  std::vector<std::string> allLogTexts() const {
    std::vector<std::string> texts;
    const std::string mark = "[QuillmarkMonitor-TEST]";
    for (const auto& entry : std::filesystem::directory_iterator(root_.path() / "log")) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        auto at = line.find(mark);
        if (at != std::string::npos) texts.push_back(line.substr(at + mark.size()));
      }
    }
    return texts;
  }

  TempRoot root_{"monitor"};
  std::size_t setUpLines_ = 0;
};

// A private Xvfb on a display number it picks itself; DISPLAY points at it while it lives.
class VirtualDisplay {
 public:
  VirtualDisplay(MonitorRoot& root, int width, int height) {
    const std::string numberFile = root / "display-number";
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::string xvfb = platform::resolveProgram("Xvfb");
    if (xvfb.empty()) return;
    server_ = platform::ChildProcess::start(
        "/bin/sh",
        {"-c",
         "exec \"$0\" -displayfd 3 -noreset -nolisten tcp -screen 0 \"$1\" 3>\"$2\" 2>/dev/null",
         xvfb, screen, numberFile},
        {});
    auto number = platform::testing::waitForFile(
        numberFile, [](const std::string& t) { return t.find('\n') != std::string::npos; });
    if (!server_ || !number || number->empty()) return;
    name_ = ":" + number->substr(0, number->find('\n'));
    root.setEnv("DISPLAY", name_);
    root.setEnv("WAYLAND_DISPLAY", std::nullopt);
  }
  ~VirtualDisplay() { stop(); }
  // A clean end removes its lock and socket, so the number is free again.
  void stop() {
    if (server_ && server_->requestStop()) server_->wait(3000);
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  bool ready() const { return !name_.empty(); }
  const std::string& name() const { return name_; }

 private:
  std::optional<platform::ChildProcess> server_;
  std::string name_;
};

// Runs an X client (xdotool, xsetroot) on the display; its exit code.
inline int runX(const std::string& command) {
  return platform::runAndWait(command, true);
}

// Polls until `done` holds or about `timeoutMs` passed; the last answer.
template <typename F>
bool waitUntil(F done, int timeoutMs = 10000) {
  const long long deadline = platform::monotonicMs() + timeoutMs;
  while (!done()) {
    if (platform::monotonicMs() > deadline) return done();
    platform::sleepMs(10);
  }
  return true;
}

}  // namespace qm::monitor::testing
