// KVLQuillmarkMonitor: the program of the set that the user sees. It keeps the server running
// (the keeper), shows its state with a tray icon, menu and notices, switches debug logging for
// the whole set, and takes instructions from the worker and the other programs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/settings.h"
#include "monitor/state.h"
#include "monitor/texts.h"
#include "platform/desktop.h"
#include "platform/event.h"
#include "platform/locks.h"
#include "platform/session_life.h"
#include "util/program_set.h"

namespace qm::monitor {

inline constexpr const char* kSenderName = programs::kMonitorSender;
inline constexpr const char* kSingleInstanceLock = programs::kMonitorLock;
using programs::kServerImage;
using programs::kWatchdogLock;
inline constexpr const char* kToolTip = programs::kServerProgram;
// Icons: the program (101), server running (104), server stopped (105).
inline constexpr char kIconProgram[] = "kvlquillmark";
inline constexpr char kIconRunning[] = "kvlquillmark-running";
inline constexpr char kIconStopped[] = "kvlquillmark-stopped";
// What a second monitor sends to the first over the main channel: the icon's double click,
// which opens the About box.
inline constexpr char kOpenAboutFrame[] = "WM_USER+1 0 WM_LBUTTONDBLCLK";
// A command posted to the window as a program of the same user could post WM_COMMAND: the
// prefix, then the command id in decimal.
inline constexpr char kCommandFramePrefix[] = "WM_COMMAND ";
// Notice texts are cut to this many characters.
inline constexpr std::size_t kNoticeLength = 256;

class Monitor;

// What the program plugs into the monitor beside its desktop; each piece is optional (tests
// leave them out).
struct MonitorParts {
  // The file behind the three user switches.
  std::string settingsFile = Settings::defaultPath();
  // Start-up: the PrintScreen watcher, on a thread of its own for the life of the process.
  std::function<void(Monitor&)> startPrintScreenWatcher;
  // The first About box: the hidden key sequences are set up.
  std::function<void(Monitor&)> aboutFirstOpened;
  // A key the open About box received (window thread).
  std::function<void(int virtualKey, bool down)> aboutKey;
  // The update check (window thread).
  std::function<void()> checkForUpdate;
};

using DesktopOpener =
    std::function<std::unique_ptr<platform::Desktop>(const platform::Desktop::Handlers&)>;

// One per process. Its threads (keeper, receivers, watchers) run until the process ends, so
// the program never destroys it; tests that never run() may.
class Monitor {
 public:
  Monitor(DesktopOpener openDesktop, MonitorParts parts);
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // The program: start-up, the event loop, the end. Returns the exit code.
  int run();
  // Opens the desktop with this monitor's handlers; run() does it once it knows it is the one
  // monitor of the user. False when the toolkit cannot start.
  bool openDesktop();

  State& state() { return state_; }
  // The one owner of the three user switches; the menu and the watchers read them here.
  Settings& settings() { return settings_; }

  // ---- callable from any thread ----
  void showRunningState();
  void showStoppedState();
  // A notice, shown whatever silent mode says (the callers decide).
  void showNotice(const std::string& text);
  void trayRefresh();
  void start();
  // Blocks the calling thread while the server stops.
  void stop();
  void restart();
  void quit();
  void debugModeOn();
  void debugModeOff();
  void debugModeToggle();
  // A page's PIN was not tried: the card has one try left.
  void showPinFinalTryNotice();
  // Runs the task on the window (GUI) thread; at once where there is no desktop.
  void postToWindow(std::function<void()> task);
  // The main channel's handling of one frame.
  void handleWindowFrame(const std::string& bytes);

  // ---- window thread ----
  // A menu or window command; unknown ids do nothing.
  void command(int id);
  void showAbout();
  void showDiagnosis();
  void flipSilentMode() { flipSetting(Setting::kSilentMode); }
  void flipScreenshotOnPrint() { flipSetting(Setting::kScreenShot); }
  void flipAutoCheckUpdate() { flipSetting(Setting::kAutoCheckUpdate); }
  void checkForUpdate();

 private:
  void flipSetting(Setting setting);
  void switchLanguage(int language);
  std::vector<platform::MenuEntry> currentMenu();
  const char* text(Text key) const;
  void setIcon(const char* name);
  void menuChanged();
  void closeAboutBox();
  void pulseDebugEvent();

  void setReceiverActions();
  void detectLanguageAtStart();
  void prepareLogSettings();
  void offerRootsOnce();
  void leaveRuntimeFolder();
  [[noreturn]] void endWithSession(std::string_view why);
  void sessionLifeThread();
  std::optional<platform::NamedLock> takeOverFromEndedSession();
  void writeSessionRecord();
  void runWindow();

  DesktopOpener openDesktop_;
  MonitorParts parts_;
  State state_;
  Settings settings_;
  std::unique_ptr<platform::Desktop> desktop_;

  std::string instanceName_;
  std::string logSettingsPath_;
  std::string logSettingsContent_;
  std::string logFolder_;
  std::string dataFolder_;

  // The icon last chosen, so that the icon added late shows the state of now.
  std::mutex iconMutex_;
  std::string currentIcon_ = kIconProgram;

  // One handle, one thread at a time.
  std::mutex debugEventMutex_;
  std::optional<platform::NamedEvent> debugEvent_;

  bool aboutOpenedOnce_ = false;  // window thread only
  // The one message box shows the check's lines rather than the About text: keys typed there are
  // not the About box's.
  std::atomic<bool> diagnosisShown_{false};

  std::optional<platform::NamedLock> instanceLock_;
  platform::SessionMark ownSession_;
  std::atomic<bool> ending_{false};
};

}  // namespace qm::monitor
