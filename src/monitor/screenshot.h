// The PrintScreen screenshot: the primary display saved as PNG on the desktop, and the notice
// that names the file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qm::monitor {

// The texts of the current language that a screenshot uses.
struct ScreenshotTexts {
  std::string screenshots;  // `screenshots`, part of the file name
  std::string saved;        // `screenshotSaved`, with "==FileName=="
  std::string failed;       // screenshotFailedText(language), with "==FileName=="
};

// Text of the notice shown when the file cannot be written, for language 1, 2, 4 or 8
// (English for any other).
std::string_view screenshotFailedText(int language);

// "<desktop>/KVLQuillmark <screenshots> <time>.png".
std::string screenshotPath(const std::string& desktop, std::string_view screenshotsText,
                           std::string_view timeText);

struct ScreenshotResult {
  bool saved = false;
  std::string path;    // the file written, or the one that could not be
  std::string notice;  // the notice text naming it
};

// Captures the primary display and writes it to a new file on the desktop (the folder is made
// when missing). A name already taken in the same second gets " (2)", " (3)"... before ".png",
// so an earlier screenshot is never overwritten.
ScreenshotResult takeScreenshot(const ScreenshotTexts& texts);

// What one press of PrintScreen does on the watcher's thread: the screenshot, a pause of
// 1214 ms, then the notice (shown in silent mode too).
void screenshotWithNotice(const ScreenshotTexts& texts,
                          const std::function<void(const std::string&)>& showNotice);

inline constexpr int kScreenshotNoticeDelayMs = 1214;

}  // namespace qm::monitor
