#include "monitor/wiring.h"

#include <memory>
#include <optional>
#include <string>

#include "monitor/key_sequence.h"
#include "monitor/print_screen_watcher.h"
#include "monitor/screenshot.h"
#include "monitor/texts.h"
#include "monitor/update_check.h"
#include "util/tool.h"
#include "util/tool_system.h"
#include "platform/paths.h"

namespace qm::monitor {

namespace {

// Runs on the watcher's thread: the texts come from the constant table by the language number,
// never from anything the window thread rebuilds; the notice itself is handed to the window
// thread.
void screenshotOnPress(Monitor& monitor) {
  const int language = monitor.state().language.load();
  screenshotWithNotice({text(Text::kScreenshots, language), text(Text::kScreenshotSaved, language),
                        std::string(screenshotFailedText(language))},
                       [&monitor](const std::string& notice) {
                         monitor.postToWindow([&monitor, notice] { monitor.showNotice(notice); });
                       });
}

}  // namespace

MonitorParts desktopParts() {
  MonitorParts parts;
  parts.startPrintScreenWatcher = [](Monitor& monitor) {
    // Lives as long as the process; its thread ends with it.
    static PrintScreenWatcher watcher(monitor.settings().flag(Setting::kScreenShot),
                                      [&monitor] { screenshotOnPress(monitor); });
    watcher.start();  // false without key state: already logged, the menu still works
  };
  // The window thread's: the About box's keys come from its event loop.
  auto keySequences = std::make_shared<std::optional<KeySequenceWatcher>>();
  parts.aboutFirstOpened = [keySequences](Monitor& monitor) {
    // The toggle closes the box that is handing over the key: it runs once that is done.
    keySequences->emplace(
        [&monitor] { monitor.postToWindow([&monitor] { monitor.debugModeToggle(); }); });
    (*keySequences)->start();
  };
  parts.aboutKey = [keySequences](int virtualKey, bool down) {
    if (*keySequences) (*keySequences)->keyEvent(virtualKey, down);
  };
  parts.checkForUpdate = [] { checkForUpdate(platform::programFolder()); };
  return parts;
}

}  // namespace qm::monitor
