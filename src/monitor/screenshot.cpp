/*
 * Builds the screenshot file name from the desktop folder, the localized word and the local time.
 * It captures the primary display and writes a PNG under the first free numbered variant of that
 * name. screenshotWithNotice adds the delayed notice, whose text has the path in place of the
 * ==FileName== mark.
 */
#include "monitor/screenshot.h"

#include <filesystem>

#include "monitor/languages.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/screen_capture.h"
#include "util/diag.h"
#include "util/tool.h"
#include "util/tool_system.h"

namespace qm::monitor {

namespace {

constexpr char kFileNameMark[] = "==FileName==";
constexpr int kMaxNameTries = 100;

// Puts the number before the four-character ".png": "a.png" with n 3 gives "a (3).png", and n 1
// leaves the name as it is.
std::string withSuffix(const std::string& path, int n) {
  if (n <= 1) return path;
  constexpr std::string_view kPng = ".png";
  return path.substr(0, path.size() - kPng.size()) + " (" + std::to_string(n) + ")" +
         std::string(kPng);
}

}  // namespace

std::string_view screenshotFailedText(int language) {
  static constexpr LanguageTexts kFailed{
      "無法輸出 ==FileName== 至桌面",
      "Could not output ==FileName== to desktop",
      "デスクトップに ==FileName== を出力できませんでした",
      "无法输出 ==FileName== 至桌面",
  };
  return inLanguage(kFailed, language);
}

std::string screenshotPath(const std::string& desktop, std::string_view screenshotsText,
                           std::string_view timeText) {
  std::string path = desktop;
  path += "/KVLQuillmark ";
  path += screenshotsText;
  path += ' ';
  path += timeText;
  path += ".png";
  return path;
}

ScreenshotResult takeScreenshot(const ScreenshotTexts& texts) {
  ScreenshotResult result;
  const std::string desktop = platform::desktopFolder();  // "" when there is none
  result.path = screenshotPath(desktop, texts.screenshots, tool::localTimeText());
  std::string why;
  std::optional<platform::RgbImage> image = platform::capturePrimaryDisplay(&why);
  if (image && !desktop.empty()) {
    std::error_code ec;
    std::filesystem::create_directory(desktop, ec);
    const std::string base = result.path;
    // Tries the plain name, then " (2)" up to " (100)". It moves on only when the write failed
    // because the file exists, so any other write error ends the loop at once with saved false and
    // the path of that try.
    for (int n = 1; n <= kMaxNameTries && !result.saved; ++n) {
      result.path = withSuffix(base, n);
      bool exists = false;
      result.saved = platform::writePngFile(result.path, *image, &why, &exists);
      if (!exists) break;
    }
  } else if (desktop.empty()) {
    why = "no desktop folder";
  }
  if (!result.saved) diag::warning("Screenshot fail: ", result.path + ": " + why);
  // The notice is made on failure too, naming the path that could not be written, or the plain
  // name when no write was tried.
  result.notice =
      tool::replaceAll(result.saved ? texts.saved : texts.failed, kFileNameMark, result.path);
  return result;
}

void screenshotWithNotice(const ScreenshotTexts& texts,
                          const std::function<void(const std::string&)>& showNotice) {
  ScreenshotResult result = takeScreenshot(texts);
  platform::sleepMs(kScreenshotNoticeDelayMs);
  if (showNotice) showNotice(result.notice);
}

}  // namespace qm::monitor
