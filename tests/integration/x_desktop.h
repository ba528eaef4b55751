// A private X desktop for tests: Xvfb on a free display with an EWMH window manager (openbox),
// the X utilities to look at it, and the window maker fixture for windows of another process.
#pragma once

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "server_harness.h"

namespace qm::test {

class XDesktop {
 public:
  // Starts Xvfb and (unless told not to) the window manager and points this process (and so
  // every program it starts from now on) at the display.
  explicit XDesktop(const TempRoot& root, bool withWindowManager = true)
      : root_(root), managed_(withWindowManager) {
    const std::string output = root.path() + "/xvfb-output.txt";
    // -displayfd picks a free display and writes its number to standard output.
    xvfb_ = platform::ChildProcess::start(
        "/usr/bin/Xvfb",
        {"-displayfd", "1", "-noreset", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, {},
        output);
    for (int waited = 0; xvfb_ && display_.empty() && waited < 20000; waited += 20) {
      std::ifstream in(output);
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
          display_ = ":" + line;
        }
      }
      if (display_.empty()) sleepMs(20);
    }
    if (display_.empty()) return;
    setenv("DISPLAY", display_.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    if (!managed_) {
      ready_ = true;
      return;
    }
    windowManager_ =
        platform::ChildProcess::start("/usr/bin/openbox", {"--sm-disable"}, root.environment(),
                                      root.path() + "/openbox-output.txt");
    for (int waited = 0; windowManager_ && waited < 20000; waited += 50) {
      if (run("/usr/bin/xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
          std::string::npos) {
        break;
      }
      sleepMs(50);
    }
    // openbox names itself before it manages new windows: a window mapped in between stays
    // unmanaged. A probe window that gets managed shows that it is done.
    for (int attempt = 0; windowManager_ && !ready_ && attempt < 40; ++attempt) {
      ready_ = runWindowMaker({"--wait", "500", "0", "Probe"});
    }
  }
  // Ends everything with SIGTERM first: a killed Xvfb leaves its lock file behind.
  ~XDesktop() {
    for (auto& maker : windowMakers_) stop(maker);
    if (windowManager_) stop(*windowManager_);
    if (xvfb_) stop(*xvfb_);
  }
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  bool ready() const { return ready_; }
  // What Xvfb and the window manager said, for failure messages.
  std::string output() const {
    std::string text = "display \"" + display_ + "\"\n";
    for (const char* name : {"/xvfb-output.txt", "/openbox-output.txt"}) {
      std::ifstream in(root_.path() + name);
      std::stringstream content;
      content << in.rdbuf();
      text += content.str();
    }
    return text;
  }

  // Runs a program to its end (at most 10 s) and returns what it wrote.
  std::string run(const std::string& program, const std::vector<std::string>& arguments) {
    const std::string output = root_.path() + "/tool-" + std::to_string(++runs_) + ".txt";
    auto process = platform::ChildProcess::start(program, arguments, {}, output);
    if (process) process->wait(10000);
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
    return text.str();
  }

  // _NET_WM_STATE of the window with this title as the X server holds it ("" when the window is
  // not there).
  std::string windowState(const std::string& title) {
    std::string text = run("/usr/bin/xprop", {"-name", title, "_NET_WM_STATE"});
    return text.starts_with("_NET_WM_STATE") ? text : "";
  }
  bool isAbove(const std::string& title) {
    return windowState(title).find("_NET_WM_STATE_ABOVE") != std::string::npos;
  }

  // Opens windows of another process (titles as for quillmark_window_maker) and waits until the
  // window manager manages them (or, without one, they are mapped); they stay for a minute.
  bool openWindows(const std::vector<std::string>& titles) {
    std::vector<std::string> arguments{"60000"};
    if (!managed_) arguments.insert(arguments.begin(), {"--wait", "0"});
    arguments.insert(arguments.end(), titles.begin(), titles.end());
    return runWindowMaker(arguments);
  }

 private:
  bool runWindowMaker(const std::vector<std::string>& arguments) {
    const std::string output =
        root_.path() + "/window-maker-" + std::to_string(windowMakers_.size()) + ".txt";
    auto process = platform::ChildProcess::start(
        binDir() + "/../tests/fixtures/quillmark_window_maker", arguments, {}, output);
    if (!process) return false;
    windowMakers_.push_back(std::move(*process));
    for (int waited = 0; waited < 40000; waited += 20) {
      // Asked before reading: a maker that has ended has written all it will.
      const bool running = windowMakers_.back().running();
      std::ifstream in(output);
      for (std::string line; std::getline(in, line);) {
        if (line == "ready") return true;
        if (line == "unmanaged") return !managed_;
      }
      if (!running) return false;
      sleepMs(20);
    }
    return false;
  }

  static void stop(platform::ChildProcess& process) {
    if (process.requestStop()) process.wait(5000);
  }

  const TempRoot& root_;
  std::optional<platform::ChildProcess> xvfb_;
  std::optional<platform::ChildProcess> windowManager_;
  std::vector<platform::ChildProcess> windowMakers_;
  std::string display_;
  bool managed_;
  bool ready_ = false;
  int runs_ = 0;
};

}  // namespace qm::test
