// The monitor parts that read the desktop, on a private Xvfb driven through XTEST (xdotool).
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "monitor/print_screen_watcher.h"
#include "monitor/screenshot.h"
#include "monitor_test_support.h"
#include "platform/key_state.h"
#include "platform/screen_capture.h"

namespace qm::monitor {
namespace {

namespace fs = std::filesystem;
using testing::MonitorRoot;
using testing::runX;
using testing::VirtualDisplay;
using testing::waitUntil;

constexpr int kWidth = 800;
constexpr int kHeight = 600;

const ScreenshotTexts kEnglish{"Screenshots", "Output ==FileName== to desktop success",
                               std::string(screenshotFailedText(2))};

// Holds each key a while and lets it go, slowly enough for a watcher that polls.
std::string typeCommand(const std::vector<std::string>& keys) {
  std::string command = "xdotool";
  for (const std::string& key : keys) {
    command += " keydown " + key + " sleep 0.25 keyup " + key + " sleep 0.15";
  }
  return command;
}

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

Rgb pixelAt(const platform::RgbImage& image, int x, int y) {
  const std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 3;
  return {p[0], p[1], p[2]};
}

// Every 37th pixel has the colour.
bool allPixels(const platform::RgbImage& image, Rgb colour) {
  for (std::size_t i = 0; i < image.pixels.size() / 3; i += 37) {
    if (pixelAt(image, static_cast<int>(i % image.width), static_cast<int>(i / image.width)) !=
        colour) {
      return false;
    }
  }
  return true;
}

// 'd' stands for a digit. (No std::regex: it trips a false warning of g++ 12 under the
// sanitizers.)
bool hasShape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                              : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> desktopFiles(const MonitorRoot& root) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root / "home/Desktop", ec)) {
    files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class MonitorDesktop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(display_.ready()) << "no Xvfb"; }

  MonitorRoot root_;
  VirtualDisplay display_{root_, kWidth, kHeight};
};

TEST_F(MonitorDesktop, KeyStateReadsWindowsVirtualKeyCodes) {
  std::string why;
  auto keys = platform::KeyState::open(&why);
  ASSERT_TRUE(keys) << why;
  EXPECT_TRUE(keys->downKeys().empty());
  struct Case {
    const char* press;  // xdotool command
    const char* release;
    std::vector<int> codes;
  };
  const Case cases[] = {
      {"keydown a", "keyup a", {0x41}},
      {"keydown 5", "keyup 5", {0x35}},
      {"keydown F5", "keyup F5", {0x74}},
      {"keydown Print", "keyup Print", {0x2C}},
      {"keydown Up", "keyup Up", {0x26}},
      {"keydown Return", "keyup Return", {0x0D}},
      {"keydown minus", "keyup minus", {0xBD}},
      // A side-specific modifier reads as its generic code too.
      {"keydown Shift_L", "keyup Shift_L", {0x10, 0xA0}},
      {"keydown Control_L", "keyup Control_L", {0x11, 0xA2}},
      {"keydown Shift_L keydown b", "keyup b keyup Shift_L", {0x10, 0x42, 0xA0}},
      {"mousedown 1", "mouseup 1", {0x01}},
      {"mousedown 3", "mouseup 3", {0x02}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.press);
    ASSERT_EQ(runX(std::string("xdotool ") + c.press), 0);
    EXPECT_TRUE(waitUntil([&] { return keys->downKeys() == c.codes; }))
        << ::testing::PrintToString(keys->downKeys());
    for (int code : c.codes) EXPECT_TRUE(keys->isDown(code)) << code;
    EXPECT_FALSE(keys->isDown(0x51));
    ASSERT_EQ(runX(std::string("xdotool ") + c.release), 0);
    EXPECT_TRUE(waitUntil([&] { return keys->downKeys().empty(); }));
    for (int code : c.codes) EXPECT_FALSE(keys->isDown(code)) << code;
  }
}

// A key event's codes from the keysyms of its key, in level order: the first that has a code
// names the key, whatever modifier was held.
TEST(KeyCodesOfAKey, TheFirstKeysymWithACodeNamesTheKey) {
  struct Case {
    std::vector<std::uint32_t> keysyms;
    std::vector<int> codes;
  };
  const Case cases[] = {
      {{0x71, 0x51}, {0x51}},          // q Q
      {{0x31, 0x21}, {0x31}},          // 1 !
      {{0x21}, {}},                    // ! alone (a shifted keysym only): no key of its own
      {{0xFF52}, {0x26}},              // Up
      {{0xFFE1}, {0x10, 0xA0}},        // Shift_L: generic, then its own
      {{0xFFEB}, {0x5B}},              // Super_L: one code
      {{0x1008FF11, 0xFFBE}, {0x70}},  // a vendor keysym first, F1 after it
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::virtualKeysOfKey(c.keysyms), c.codes)
        << ::testing::PrintToString(c.keysyms);
  }
}

TEST_F(MonitorDesktop, ScreenshotIsThePrimaryDisplayAsShown) {
  // An uneven colour, so swapped channels show; the second time the server names its output
  // the primary one.
  for (Rgb colour : {Rgb{0x33, 0x66, 0xCC}, Rgb{0xCC, 0x99, 0x00}}) {
    if (colour.r == 0xCC) {
      ASSERT_EQ(runX("xrandr --output screen --primary"), 0);
    }
    char colourText[16];
    std::snprintf(colourText, sizeof colourText, "#%02X%02X%02X", colour.r, colour.g, colour.b);
    ASSERT_EQ(runX(std::string("xsetroot -solid '") + colourText + "'"), 0);
    std::string why;
    auto image = platform::capturePrimaryDisplay(&why);
    ASSERT_TRUE(image) << why;
    EXPECT_EQ(image->width, kWidth);
    EXPECT_EQ(image->height, kHeight);
    EXPECT_TRUE(allPixels(*image, colour)) << colourText;
  }

  // Saved to the desktop (made when missing) under the defined name; the notice names it.
  ScreenshotResult first = takeScreenshot(kEnglish);
  ASSERT_TRUE(first.saved) << first.notice;
  EXPECT_EQ(fs::path(first.path).parent_path(), root_ / "home/Desktop");
  EXPECT_TRUE(hasShape(fs::path(first.path).filename().string(),
                       "KVLQuillmark Screenshots dddd-dd-dd dd-dd-dd.png"))
      << first.path;
  EXPECT_EQ(first.notice, "Output " + first.path + " to desktop success");
  auto png = platform::readPngFile(first.path);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, kWidth);
  EXPECT_EQ(png->height, kHeight);
  EXPECT_TRUE(allPixels(*png, Rgb{0xCC, 0x99, 0x00}));
  // Whatever the umask lets through, only the user may read what was on the screen.
  EXPECT_EQ(fs::status(first.path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  if (const char* keep = std::getenv("QUILLMARK_KEEP_SCREENSHOT")) fs::copy_file(first.path, keep);

  // A second one in the same second keeps the first and takes a name of its own.
  ScreenshotResult second = takeScreenshot(kEnglish);
  ASSERT_TRUE(second.saved);
  EXPECT_NE(second.path, first.path);
  EXPECT_EQ(desktopFiles(root_).size(), 2u);
}

TEST_F(MonitorDesktop, ScreenshotThatCannotBeWrittenSaysSo) {
  // The desktop is a file: nothing can be made in it.
  std::ofstream(root_ / "home/Desktop") << "not a folder";
  ScreenshotResult result = takeScreenshot(kEnglish);
  EXPECT_FALSE(result.saved);
  EXPECT_EQ(result.notice, "Could not output " + result.path + " to desktop");
  auto log = root_.logTexts();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("[Warning] Screenshot fail: " + result.path + ": ", 0), 0u) << log[0];

  // A link planted at the name is neither followed nor replaced.
  fs::remove(root_ / "home/Desktop");
  fs::create_directories(root_ / "home/Desktop");
  const std::string target = root_ / "target";
  std::ofstream(target) << "keep";
  const std::string planted = root_ / "home/Desktop/planted.png";
  fs::create_symlink(target, planted);
  std::string why;
  auto image = platform::capturePrimaryDisplay(&why);
  ASSERT_TRUE(image) << why;
  bool exists = false;
  EXPECT_FALSE(platform::writePngFile(planted, *image, &why, &exists));
  EXPECT_TRUE(exists);
  EXPECT_EQ(platform::readTextFile(target), "keep");
}

TEST_F(MonitorDesktop, PrintScreenSavesOneFilePerPress) {
  std::atomic<bool> enabled{false};
  std::mutex mutex;
  std::vector<std::string> notices;
  PrintScreenWatcher watcher(enabled, [&] {
    screenshotWithNotice(kEnglish, [&](const std::string& text) {
      std::lock_guard guard(mutex);
      notices.push_back(text);
    });
  });
  auto noticeCount = [&] {
    std::lock_guard guard(mutex);
    return notices.size();
  };
  ASSERT_TRUE(watcher.start());

  // Switched off: a press does nothing.
  ASSERT_EQ(runX("xdotool keydown Print sleep 0.3 keyup Print sleep 0.3"), 0);
  EXPECT_EQ(noticeCount(), 0u);
  EXPECT_TRUE(desktopFiles(root_).empty());

  // Held for three seconds: one file.
  enabled = true;
  ASSERT_EQ(runX("xdotool keydown Print sleep 3 keyup Print"), 0);
  ASSERT_TRUE(waitUntil([&] { return noticeCount() == 1; }));
  platform::sleepMs(300);
  EXPECT_EQ(noticeCount(), 1u);
  EXPECT_EQ(desktopFiles(root_).size(), 1u);

  // One more press: a second file, and each notice names its own.
  ASSERT_EQ(runX(typeCommand({"Print"})), 0);
  ASSERT_TRUE(waitUntil([&] { return noticeCount() == 2; }));
  watcher.stop();
  const auto files = desktopFiles(root_);
  ASSERT_EQ(files.size(), 2u);
  std::vector<std::string> named;
  for (const std::string& notice : notices) {
    for (const std::string& file : files) {
      if (notice == "Output " + file + " to desktop success") named.push_back(file);
    }
  }
  EXPECT_EQ(named.size(), 2u);
  if (named.size() == 2) {
    EXPECT_NE(named[0], named[1]);
  }
}

TEST_F(MonitorDesktop, WatcherEndsQuietlyWhenTheDisplayGoes) {
  std::atomic<bool> enabled{true};
  PrintScreenWatcher printScreen(enabled, [] {});
  ASSERT_TRUE(printScreen.start());
  display_.stop();
  const std::string lost = "[Warning] Key state: X display connection lost, keys not watched";
  EXPECT_TRUE(waitUntil([&] {
    auto log = root_.logTexts();
    return std::count(log.begin(), log.end(), lost) == 1;
  }));
  printScreen.stop();
}

// Without an X display nothing is watched or captured, one line says why, nothing crashes.
TEST(MonitorDesktopMissing, WaylandOnlySessionDegrades) {
  MonitorRoot root;
  root.setEnv("DISPLAY", std::nullopt);
  root.setEnv("WAYLAND_DISPLAY", "wayland-0");
  std::string why;
  EXPECT_FALSE(platform::KeyState::open(&why));
  EXPECT_EQ(why, "Wayland session without an X display");
  EXPECT_FALSE(platform::capturePrimaryDisplay(&why));

  std::atomic<bool> enabled{true};
  PrintScreenWatcher printScreen(enabled, [] {});
  EXPECT_FALSE(printScreen.start());
  ScreenshotResult shot = takeScreenshot(kEnglish);
  EXPECT_FALSE(shot.saved);
  auto log = root.logTexts();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "[Warning] Key state: Wayland session without an X display, keys not watched");
  EXPECT_EQ(log[1].rfind("[Warning] Screenshot fail: ", 0), 0u) << log[1];

  // A display that is not there.
  root.setEnv("DISPLAY", ":9999");
  EXPECT_FALSE(platform::KeyState::open(&why));
  EXPECT_EQ(why, "Cannot connect to the X display :9999");
}

}  // namespace
}  // namespace qm::monitor
