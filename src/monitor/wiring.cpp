#include "monitor/wiring.h"

#include <string>

#include "monitor/key_sequence.h"
#include "monitor/languages.h"
#include "monitor/monitor.h"
#include "monitor/print_screen_watcher.h"
#include "monitor/screenshot.h"
#include "monitor/settings.h"
#include "monitor/state.h"
#include "monitor/texts.h"
#include "monitor/update_check.h"
#include "util/ipc_message.h"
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

// The server's word that a page's PIN was not tried: shown in silent mode too, since only the
// user can keep the card from locking.
void pinFinalTryAction() {
  const int language = state().language.load();
  postToWindow([language] { showNotice(std::string(pinFinalTryNotice(language))); });
}

void updateCheck() {
  checkForUpdate(tool::programFolder());
}

}  // namespace

std::string_view pinFinalTryNotice(int language) {
  static constexpr LanguageTexts kNotice{
      "網頁送出了 PIN 碼，但您的卡片只剩最後一次嘗試機會，再錯一次就會鎖卡。"
      "此 PIN 碼沒有被嘗試；請先用卡片本身的軟體確認 PIN 碼。",
      "A web page sent a PIN, but your card locks at the next wrong one. The PIN was not "
      "tried: check it with your card's own software first.",
      "Web ページが PIN を送信しましたが、カードはあと 1 回間違えるとロックされます。"
      "この PIN は試していません。先にカード付属のソフトウェアで PIN を確認してください。",
      "网页发送了 PIN 码，但您的卡片只剩最后一次尝试机会，再错一次就会锁卡。"
      "此 PIN 码没有被尝试；请先用卡片自带的软件确认 PIN 码。",
  };
  return inLanguage(kNotice, language);
}

void installParts() {
  Hooks& h = hooks();
  h.loadSettings = loadSettings;
  h.saveSettings = saveSettingsFile;
  h.startPrintScreenWatcher = startPrintScreenWatcher;
  h.aboutFirstOpened = startKeySequences;
  h.aboutKey = aboutKey;
  h.updateCheck = updateCheck;
  ipc::receiverSettings().pinFinalTryAction.store(pinFinalTryAction);
}

}  // namespace qm::monitor
