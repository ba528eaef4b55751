#include "monitor/monitor.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "monitor/diagnosis.h"
#include "monitor/keeper.h"
#include "monitor/menu.h"
#include "monitor/root_trust.h"
#include "monitor/state.h"
#include "monitor/texts.h"
#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/config_folder.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/session_life.h"
#include "platform/signals.h"
#include "platform/system_info.h"
#include "util/debug_mode.h"
#include "util/diag.h"
#include "util/ipc_message.h"
#include "util/os_info.h"
#include "util/program_set.h"
#include "util/tool.h"
#include "util/zdlog.h"

namespace qm::monitor {

namespace {

constexpr int kSingleInstanceWaitMs = 2000;
constexpr int kWatchdogLockWaitMs = 500;
// How often the display and the session bus are looked at: a logout ends the set within 5 s.
constexpr int kSessionPollMs = 1000;
// How long a monitor of an ended session, and then its watchdog, get to end after their Suicide.
constexpr int kEndWaitMs = 3000;

// ---- process-wide pieces of the running monitor ----
std::string instanceName;
std::string logSettingsPath;
std::string logSettingsContent;
std::string logFolder;
std::string dataFolder;

platform::Desktop* desktop = nullptr;

// The icon last chosen, so that the icon added late shows the state of now.
std::mutex iconMutex;
std::string currentIcon = kIconProgram;

// One handle, one thread at a time.
std::mutex debugEventMutex;
std::optional<platform::NamedEvent> debugEvent;

bool aboutOpenedOnce = false;  // window thread only
// The one message box shows the check's lines rather than the About text: keys typed there are
// not the About box's.
std::atomic<bool> diagnosisShown = false;

std::optional<platform::NamedLock> instanceLock;
platform::SessionMark ownSession;

void setIcon(const char* name) {
  std::lock_guard hold(iconMutex);
  currentIcon = name;
  if (desktop != nullptr) desktop->setIcon(name);
}

void menuChanged() {
  if (desktop != nullptr) desktop->menuChanged();
}

void closeAboutBox() {
  if (desktop != nullptr) desktop->closeMessageBox();
}

void pulseDebugEvent() {
  std::lock_guard hold(debugEventMutex);
  if (debugEvent) debug_mode::signal(*debugEvent);
}

// ---- the About box (window thread) ----
void showAbout() {
  State& s = state();
  if (!s.aboutClosed.load()) return;
  s.aboutClosed.store(false);
  int language = s.language.load();
  std::string about =
      aboutText(language, s.debugMode.load(), componentsList(readComponents(dataFolder), language));
  if (!aboutOpenedOnce) {
    aboutOpenedOnce = true;
    if (hooks().aboutFirstOpened != nullptr) hooks().aboutFirstOpened();
  }
  if (desktop != nullptr) {
    desktop->showMessageBox(kAboutCaption, about, kIconProgram);
  } else {
    s.aboutClosed.store(true);
  }
}

// "Check the agent": the box is taken at once, so an About box cannot open in between.
void showDiagnosis() {
  State& s = state();
  if (desktop == nullptr || !s.aboutClosed.load()) return;
  s.aboutClosed.store(false);
  runDiagnosis([](std::string lines) {
    postToWindow([lines = std::move(lines)] {
      diagnosisShown.store(true);
      desktop->showMessageBox(kDiagnosisCaption, lines, kIconProgram);
    });
  });
}

void switchLanguage(int language) {
  state().language.store(language);
  menuChanged();
  showNotice(std::string(text(Text::kSwitchTo, language)) + text(languageName(language), language));
}

void flipSetting(std::atomic<bool>& setting) {
  setting.store(!setting.load());
  saveSettings();
  menuChanged();
}

// Menu and window commands (window thread).
void command(int id) {
  State& s = state();
  if (const Language* chosen = languageOfCommand(id)) {
    switchLanguage(chosen->code);
    return;
  }
  switch (id) {
    case kCommandStop:
      diag::normal("Click Quillmark Stop", "");
      stop();
      break;
    case kCommandStart:
      diag::normal("Click Quillmark Start", "");
      start();
      break;
    case kCommandRestart:
      diag::normal("Click Quillmark Restart", "");
      restart();
      break;
    case kCommandAbout:
      diag::normal("Click ShowMonitorAbout", "");
      showAbout();
      break;
    case kCommandDiagnose:
      diag::normal("Click Diagnose", "");
      showDiagnosis();
      break;
    case kCommandDebugOn:
    case kCommandDebugOnToo:
      diag::normal("Click startDebugMode", "");
      debugModeOn();
      break;
    case kCommandDebugOff:
    case kCommandDebugOffMenu:
      diag::normal("Click stopDebugMode", "");
      debugModeOff();
      break;
    case kCommandSystemHint:
      flipSetting(s.silentMode);
      break;
    case kCommandScreenshots:
      diag::normal("Click ScreenCutter", "");
      flipSetting(s.screenshotOnPrint);
      break;
    case kCommandUpdateCheck:
      if (hooks().updateCheck != nullptr) hooks().updateCheck();
      break;
    case kCommandAutoUpdate:
      flipSetting(s.autoCheckUpdate);
      break;
    case kCommandQuit:
    case kCommandQuitMenu:
      diag::normal("Click MonitorFinal", "");
      quit();
      break;
    default:
      break;
  }
}

std::vector<platform::MenuEntry> currentMenu() {
  State& s = state();
  return buildMenu({s.running.load(), s.language.load(), s.silentMode.load(), s.debugMode.load(),
                    s.screenshotOnPrint.load()});
}

// ---- the desktop session ----
std::string sessionRecordPath() {
  std::string folder = platform::ensureRuntimeFolder();
  return folder.empty() ? "" : folder + "/" + programs::kMonitorSessionRecord;
}

// The end of the set, after the server was stopped and the watchdog told to end: what the set
// kept in the runtime folder goes.
void leaveRuntimeFolder() {
  // The watchdog holds its lock until it has ended.
  if (std::optional<platform::NamedLock> watchdog = tool::getMutexLock(kWatchdogLock, kEndWaitMs)) {
    watchdog->release();
  }
  std::string record = sessionRecordPath();
  std::error_code ignored;
  if (!record.empty()) std::filesystem::remove(record, ignored);
  {
    std::lock_guard hold(debugEventMutex);
    if (debugEvent) debugEvent->remove();
  }
  if (instanceLock) instanceLock->release();
  // A server killed by the stop helper lets go of its files as it dies.
  platform::waitForNoReceiver(ipc::kServerChannel, kEndWaitMs);
  platform::sweepRuntimeFolder();
}

// The desktop session is over (logout): the set ends as Quit ends it, and at once, since the
// desktop is gone with it.
[[noreturn]] void endWithSession(std::string_view why) {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) platform::sleepMs(kSessionPollMs);  // the first caller ends the process
  }
  diag::normal("Desktop session ended: ", why);
  stop();
  ipc::sendIPCMessage(kSenderName, ipc::kWatchdogChannel, ipc::kSuicide);
  leaveRuntimeFolder();
  std::fflush(nullptr);
  platform::exitProcess(0);
}

void sessionLifeThread() {
  for (;;) {
    platform::sleepMs(kSessionPollMs);
    std::string why = platform::sessionGone(ownSession, false);
    if (!why.empty()) endWithSession(why);
  }
}

// A monitor of this user holds the lock. One of this desktop session stays (it opens its About
// box); one whose session has ended, or that belongs to another login, ends with its set, and
// this monitor takes the lock. The lock, or nothing when the running monitor stays.
std::optional<platform::NamedLock> takeOverFromEndedSession() {
  std::string record = sessionRecordPath();
  std::optional<std::string> text = record.empty() ? std::nullopt : platform::readTextFile(record);
  std::optional<platform::SessionMark> theirs =
      text ? platform::parseSessionMark(*text) : std::nullopt;
  if (!theirs) return std::nullopt;
  std::string why = platform::sessionGone(*theirs, true);
  if (why.empty() && !ownSession.login.empty() && !theirs->login.empty() &&
      ownSession.login != theirs->login) {
    why = "another login session (" + theirs->login + ")";
  }
  if (why.empty()) return std::nullopt;
  diag::normal("Running set of an ended session, taking over: ", why);
  // Its Quit: the server stopped, the watchdog ended.
  ipc::sendIPCMessage(kSenderName, ipc::kWatchdogChannel, ipc::kSuicide);
  ipc::sendIPCMessage(kSenderName, ipc::kMonitorWindowChannel, ipc::kSuicide);
  std::optional<platform::NamedLock> lock = tool::getMutexLock(kSingleInstanceLock, kEndWaitMs);
  if (!lock) {
    platform::killProcesses(kSenderName);  // the monitor's image; never this process
    lock = tool::getMutexLock(kSingleInstanceLock, kEndWaitMs);
  }
  if (!lock) diag::warning("Take over from the ended session: ", "Fail");
  return lock;
}

void writeSessionRecord() {
  std::string record = sessionRecordPath();
  if (!record.empty()) platform::writeTextFile(record, platform::sessionMarkText(ownSession));
}

// ---- the main channel ("KVLQuillmarkMonitor.exe"): the window's messages ----
void mainChannelThread(std::shared_ptr<platform::ChannelReceiver> receiver) {
  platform::ChannelReceiver::Handlers handlers;
  handlers.message = [](std::string_view bytes) { handleWindowFrame(std::string(bytes)); };
  // Lock and switch changes go to the receiver of "KVLMonitor"; the end of the login session
  // ends the set.
  handlers.sessionChange = [](int code) {
    if (code == platform::kSessionLogoff) endWithSession("login session closing");
  };
  handlers.refused = [](std::string_view what) { diag::warning("IPC frame dropped: ", what); };
  receiver->run(handlers);
}

void stopSignalThread() {
  // The session's end (SIGTERM) closes the monitor as its window's WM_CLOSE would.
  for (;;) {
    if (platform::waitStopSignal(-1)) quit();
  }
}

// ---- start-up pieces ----
void logEnvironment() {
  std::uint32_t flags = osinfo::osFlags();
  if (flags == 0) return;
  diag::normal(
      "Environment: ",
      osinfo::osName(flags) + ((flags & osinfo::kArchitecture64) != 0 ? " 64 bit" : " 32 bit"));
}

void detectLanguageAtStart() {
  std::string locale = tool::toLower(platform::messagesLocale());
  diag::normal("Detect language: ", locale);
  LanguageChoice choice = detectLanguage(locale);
  diag::normal(choice.label, choice.value);
  state().language.store(choice.language);
}

void prepareLogSettings() {
  std::string temp = tool::userTempFolder();
  std::error_code ignored;
  std::filesystem::create_directories(temp, ignored);
  logSettingsPath = temp + diag::kLogSettingsFile;
  std::optional<std::string> desktopFolder = tool::desktopFolder();
  logFolder = desktopFolder.value_or("") + "/QuillmarkLog";
  logSettingsContent = std::string("[KVLQuillmark]\n") + "Log File=" + logFolder +
                       "/KVLQuillmark.txt\n" + "Log Level=5";
  state().debugMode.store(tool::fileTest(logSettingsPath.c_str()));
}

// The first start for this user adds the roots to the user's browsers (off the window thread:
// the worker runs certutil).
void offerRootsOnce() {
  RootTrustOffer offer;
  offer.worker = tool::programFolder() + "/" + programs::kWorkerProgram;
  offer.markerFolder = platform::configFolder(true);
  offer.language = state().language.load();
  offer.notice = [](const std::string& text) { showNotice(text); };
  offerRootCertificates(offer);
}

void startWatchdogIfNone() {
  if (std::optional<platform::NamedLock> free =
          tool::getMutexLock(kWatchdogLock, kWatchdogLockWaitMs)) {
    free->release();
    tool::hideNOWaitCommand(programs::workerCommand(programs::word::kWatchdog).c_str());
  }
}

void setActions() {
  ipc::ReceiverSettings& settings = ipc::receiverSettings();
  settings.finalAction.store(&quit);
  settings.startAction.store(&start);
  settings.stopAction.store(&stop);
  settings.restartAction.store(&restart);
}

// A monitor of this user runs: it opens its About box, so starting the monitor again always
// shows the user something, tray host or not.
void askRunningMonitorForAbout() {
  if (platform::channelExists(ipc::kMonitorWindowChannel)) {
    platform::sendChannelMessage(ipc::kMonitorWindowChannel, kOpenAboutFrame);
  }
}

}  // namespace

// ---- operations ----

void showNotice(const std::string& noticeText) {
  if (desktop != nullptr) desktop->notify(cutCharacters(noticeText, kNoticeLength));
}

void showRunningState() {
  State& s = state();
  s.running.store(true);
  setIcon(kIconRunning);
  menuChanged();
  // Cleared in silent mode too, or it would swallow a later stop notice.
  const bool restarted = s.restartNotice.exchange(false);
  if (s.silentMode.load()) return;
  showNotice(std::string(kProductName) + " " +
             (restarted ? text(Text::kRestarted) : text(Text::kTurnedOn)));
}

void showStoppedState() {
  State& s = state();
  s.running.store(false);
  setIcon(kIconStopped);
  menuChanged();
  if (s.silentMode.load() || s.restartNotice.load()) return;
  showNotice(std::string(kProductName) + " " + text(Text::kTurnedOff));
}

void trayRefresh() {
  if (desktop != nullptr) desktop->refreshIcon();
}

void start() {
  State& s = state();
  s.startRequests.fetch_add(1);
  s.desiredState.store(kDesiredRun);
}

void stop() {
  state().desiredState.store(kDesiredStop);
  tool::stopProcess(kServerImage);
}

void restart() {
  State& s = state();
  s.restartNotice.store(true);
  s.startRequests.fetch_add(1);
  s.desiredState.store(kDesiredRestart);
  s.keeperGate.store(false);
  tool::stopProcess(kServerImage);
  s.keeperGate.store(true);
}

void quit() {
  stop();
  // The watchdog ends instead of resetting the set.
  ipc::sendIPCMessage(kSenderName, ipc::kWatchdogChannel, ipc::kSuicide);
  if (desktop != nullptr) {
    desktop->removeIcon();
    desktop->quit(0);
  }
}

void debugModeOn() {
  State& s = state();
  s.debugMode.store(true);
  closeAboutBox();
  if (!tool::writeTextFile(logSettingsPath.c_str(), logSettingsContent.c_str())) {
    diag::warning("Write log ini file fail", "");
  }
  diag::normal("Try to create: ", logFolder);
  std::error_code ignored;
  std::filesystem::create_directories(logFolder, ignored);
  diag::setLog(instanceName.c_str());
  pulseDebugEvent();
  menuChanged();
  showNotice(text(Text::kDebugOn));
}

void debugModeOff() {
  State& s = state();
  s.debugMode.store(false);
  closeAboutBox();
  std::error_code ignored;
  std::filesystem::remove(logSettingsPath, ignored);
  diag::normal("Log state: ", "Disable");
  diag::disable();
  zdlog::reset();
  pulseDebugEvent();
  menuChanged();
  showNotice(text(Text::kDebugOff));
}

void debugModeToggle() {
  if (state().debugMode.load()) {
    debugModeOff();
  } else {
    debugModeOn();
  }
}

void saveSettings() {
  if (hooks().saveSettings != nullptr) hooks().saveSettings();
}

void postToWindow(std::function<void()> task) {
  if (desktop != nullptr) {
    desktop->post(std::move(task));
  } else {
    task();
  }
}

void handleWindowFrame(const std::string& bytes) {
  if (bytes == kOpenAboutFrame) {
    if (desktop != nullptr) desktop->post(showAbout);
    return;
  }
  if (bytes.starts_with(kCommandFramePrefix)) {
    int id = tool::decimalConversion(bytes.c_str() + sizeof kCommandFramePrefix - 1, true);
    if (!tool::lastConversionFailed() && desktop != nullptr) {
      desktop->post([id] { command(id); });
    }
    return;
  }
  ipc::MessageRecord record = ipc::readMessage(bytes.c_str());
  if (!ipc::verifyMessage(record)) {
    diag::warning("Verify QuillmarkMessage fail", "");
    return;
  }
  const std::string instruction = record.instruction.value_or("");
  if (instruction == ipc::kMonitorStart || instruction == ipc::kStart) {
    start();
  } else if (instruction == ipc::kStop) {
    stop();
  } else if (instruction == ipc::kRestart) {
    restart();
  } else if (instruction == ipc::kSuicide) {
    quit();
  } else {
    diag::normal("Receive unknow instruction: ", instruction);
    diag::normal("Receive unknow message: ", record.message.value_or(""));
  }
}

int runMonitor() {
  // Identity and logging.
  instanceName = "QuillmarkMonitor-" + tool::instanceTag();
  ipc::setSenderName(kSenderName);
  diag::setLog(instanceName.c_str());

  // One monitor per user: of this desktop session, or of the session that ended before it.
  ownSession = platform::currentSession();
  instanceLock = tool::getMutexLock(kSingleInstanceLock, kSingleInstanceWaitMs);
  if (!instanceLock) instanceLock = takeOverFromEndedSession();
  if (!instanceLock) {
    askRunningMonitorForAbout();
    return 0;
  }
  writeSessionRecord();

  // What the window and the keeper need: the environment and the language in the log, the
  // shared data folder, the settings, the debug-mode event, a watchdog, the debug log settings.
  logEnvironment();
  detectLanguageAtStart();
  dataFolder = tool::sharedDataFolder(programs::kSharedDataFolder);
  if (!dataFolder.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(dataFolder, ignored);
  }
  if (hooks().loadSettings != nullptr) hooks().loadSettings();
  {
    std::lock_guard hold(debugEventMutex);
    int error = 0;
    debugEvent = debug_mode::openOrCreate(&error);
    if (!debugEvent) {
      diag::error("Monitor debugStatusUpdateEvent init failed. ", static_cast<long long>(error));
    }
  }
  startWatchdogIfNone();
  prepareLogSettings();

  // A window already open elsewhere gets the About request and this monitor ends, before it
  // starts a keeper: that leaves the running monitor's server alone.
  if (platform::channelExists(ipc::kMonitorWindowChannel)) {
    askRunningMonitorForAbout();
    instanceLock->release();
    return 0;
  }

  // The desktop before the keeper, so that its first notice is not lost.
  platform::Desktop::Handlers handlers;
  handlers.menu = currentMenu;
  handlers.command = command;
  handlers.activated = showAbout;
  handlers.messageBoxClosed = [] {
    diagnosisShown.store(false);
    state().aboutClosed.store(true);
  };
  handlers.messageBoxKey = [](int virtualKey, bool down) {
    if (hooks().aboutKey != nullptr && !state().aboutClosed.load() && !diagnosisShown.load()) {
      hooks().aboutKey(virtualKey, down);
    }
  };
  handlers.report = [](std::string_view label, std::string_view value) {
    diag::normal(label, value);
  };
  handlers.displayLost = [](std::string_view why) { endWithSession(why); };
  std::unique_ptr<platform::Desktop> session = platform::Desktop::open(handlers);
  desktop = session.get();

  // The workers of the monitor: PrintScreen watcher, keeper, receivers, the roots offer, and
  // the watch on the desktop session that ends the monitor with it.
  if (hooks().startPrintScreenWatcher != nullptr) hooks().startPrintScreenWatcher();
  std::thread(keeperThread).detach();
  setActions();
  std::thread(offerRootsOnce).detach();
  if (!ownSession.display.empty() || !ownSession.bus.empty()) {
    std::thread(sessionLifeThread).detach();
  }

  // A window that appeared meanwhile opens its About box instead.
  bool ranWindow = false;
  if (platform::channelExists(ipc::kMonitorWindowChannel)) {
    askRunningMonitorForAbout();
  } else {
    ranWindow = true;
    // The window: its channel, the icon, the event loop.
    platform::ChannelReceiver::OpenStatus status;
    std::shared_ptr<platform::ChannelReceiver> window =
        platform::ChannelReceiver::open(ipc::kMonitorWindowChannel, &status);
    if (window) std::thread(mainChannelThread, window).detach();
    if (platform::installStopSignals()) std::thread(stopSignalThread).detach();
    trayRefresh();
    {
      std::lock_guard hold(iconMutex);
      desktop->showIcon(currentIcon, kToolTip);
    }
    desktop->run();
    if (window) window->stop();
  }

  // The end. The keeper and the receivers still run and may reach the desktop until the process
  // ends: it is left in place, and the process ends without destroying it.
  if (ranWindow) {
    leaveRuntimeFolder();
  } else {
    instanceLock->release();
  }
  session.release();
  return 0;
}

}  // namespace qm::monitor
