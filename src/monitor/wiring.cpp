#include "monitor/wiring.h"

#include <string>

#include "monitor/key_sequence.h"
#include "monitor/monitor.h"
#include "monitor/print_screen_watcher.h"
#include "monitor/screenshot.h"
#include "monitor/settings.h"
#include "monitor/state.h"
#include "monitor/texts.h"
#include "monitor/update_check.h"
#include "util/tool.h"

namespace qm::monitor {

namespace {

// The file behind the three switches; the switches themselves live in state(), which the menu
// and the watchers read.
Settings& settingsFile() {
  static Settings settings;
  return settings;
}

void loadSettings() {
  Settings& file = settingsFile();
  file.load();
  State& s = state();
  s.screenshotOnPrint.store(file.get(Setting::kScreenShot));
  s.silentMode.store(file.get(Setting::kSilentMode));
  s.autoCheckUpdate.store(file.get(Setting::kAutoCheckUpdate));
}

// Window thread only (the menu's flips).
void saveSettingsFile() {
  Settings& file = settingsFile();
  const State& s = state();
  file.set(Setting::kScreenShot, s.screenshotOnPrint.load());
  file.set(Setting::kSilentMode, s.silentMode.load());
  file.set(Setting::kAutoCheckUpdate, s.autoCheckUpdate.load());
  file.save();
}

// Runs on the watcher's thread: the texts come from the constant table by the language number,
// never from anything the window thread rebuilds; the notice itself is handed to the window
// thread.
void screenshotOnPress() {
  const int language = state().language.load();
  screenshotWithNotice(
      {text(Text::kScreenshots, language), text(Text::kScreenshotSaved, language),
       std::string(screenshotFailedText(language))},
      [](const std::string& notice) { postToWindow([notice] { showNotice(notice); }); });
}

void startPrintScreenWatcher() {
  // Lives as long as the process; its thread ends with it.
  static PrintScreenWatcher watcher(state().screenshotOnPrint, screenshotOnPress);
  watcher.start();  // false without key state: already logged, the menu still works
}

// The window thread's: the About box's keys come from its event loop.
KeySequenceWatcher& keySequences() {
  // The toggle closes the box that is handing over the key: it runs once that is done.
  static KeySequenceWatcher watcher([] { postToWindow(debugModeToggle); });
  return watcher;
}

void startKeySequences() {
  keySequences().start();
}

void aboutKey(int virtualKey, bool down) {
  keySequences().keyEvent(virtualKey, down);
}

void updateCheck() {
  checkForUpdate(tool::programFolder());
}

}  // namespace

void installParts() {
  Hooks& h = hooks();
  h.loadSettings = loadSettings;
  h.saveSettings = saveSettingsFile;
  h.startPrintScreenWatcher = startPrintScreenWatcher;
  h.aboutFirstOpened = startKeySequences;
  h.aboutKey = aboutKey;
  h.updateCheck = updateCheck;
}

}  // namespace qm::monitor
