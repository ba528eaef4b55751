#include "monitor/monitor.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "monitor/diagnosis.h"
#include "monitor/keeper.h"
#include "monitor/menu.h"
#include "monitor/root_trust.h"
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
#include "util/tool_system.h"
#include "util/zdlog.h"

namespace qm::monitor {

namespace {

constexpr int kSingleInstanceWaitMs = 2000;
constexpr int kWatchdogLockWaitMs = 500;
// How often the display and the session bus are looked at: a logout ends the set within 5 s.
constexpr int kSessionPollMs = 1000;
// How long a monitor of an ended session, and then its watchdog, get to end after their Suicide.
constexpr int kEndWaitMs = 3000;

using Slot = std::atomic<ipc::Action> ipc::ReceiverSettings::*;

// Everything the user and the other programs can ask of the monitor, one row each: the menu and
// window command ids, the log line of the click, what runs, the instructions on the window's
// channel that ask for it, and the slot of the "KVLMonitor" receiver that it fills. The
// receiver's own table names the instructions of that channel for the slots.
struct Operation {
  std::array<int, 2> commands;  // 0: none
  const char* click;            // nullptr: no line
  void (Monitor::*run)();
  std::array<const char*, 2> instructions{};
  Slot receiverSlot = nullptr;
};

constexpr Operation kOperations[] = {
    {{kCommandStop},
     "Click Quillmark Stop",
     &Monitor::stop,
     {ipc::kStop},
     &ipc::ReceiverSettings::stopAction},
    {{kCommandStart},
     "Click Quillmark Start",
     &Monitor::start,
     {ipc::kMonitorStart, ipc::kStart},
     &ipc::ReceiverSettings::startAction},
    {{kCommandRestart},
     "Click Quillmark Restart",
     &Monitor::restart,
     {ipc::kRestart},
     &ipc::ReceiverSettings::restartAction},
    {{kCommandQuit, kCommandQuitMenu},
     "Click MonitorFinal",
     &Monitor::quit,
     {ipc::kSuicide},
     &ipc::ReceiverSettings::finalAction},
    {{kCommandAbout}, "Click ShowMonitorAbout", &Monitor::showAbout},
    {{kCommandDiagnose}, "Click Diagnose", &Monitor::showDiagnosis},
    {{kCommandDebugOn, kCommandDebugOnToo}, "Click startDebugMode", &Monitor::debugModeOn},
    {{kCommandDebugOff, kCommandDebugOffMenu}, "Click stopDebugMode", &Monitor::debugModeOff},
    {{kCommandSystemHint}, nullptr, &Monitor::flipSilentMode},
    {{kCommandScreenshots}, "Click ScreenCutter", &Monitor::flipScreenshotOnPrint},
    {{kCommandUpdateCheck}, nullptr, &Monitor::checkForUpdate},
    {{kCommandAutoUpdate}, nullptr, &Monitor::flipAutoCheckUpdate},
    // The server's word that a page's PIN was not tried.
    {{}, nullptr, &Monitor::showPinFinalTryNotice, {}, &ipc::ReceiverSettings::pinFinalTryAction},
};

const Operation* operationOfCommand(int id) {
  if (id == 0) return nullptr;
  for (const Operation& row : kOperations) {
    if (row.commands[0] == id || row.commands[1] == id) return &row;
  }
  return nullptr;
}

const Operation* operationOfInstruction(std::string_view instruction) {
  for (const Operation& row : kOperations) {
    for (const char* name : row.instructions) {
      if (name != nullptr && instruction == name) return &row;
    }
  }
  return nullptr;
}

// The receiver calls plain functions: they reach the process's one running monitor.
std::atomic<Monitor*> receiverMonitor{nullptr};

template <std::size_t row>
void fromReceiver() {
  if (Monitor* monitor = receiverMonitor.load()) (monitor->*kOperations[row].run)();
}

template <std::size_t... rows>
void fillReceiverSlots(std::index_sequence<rows...>) {
  ipc::ReceiverSettings& settings = ipc::receiverSettings();
  ((kOperations[rows].receiverSlot != nullptr
        ? (settings.*kOperations[rows].receiverSlot).store(&fromReceiver<rows>)
        : void()),
   ...);
}

std::string sessionRecordPath() {
  std::string folder = platform::ensureRuntimeFolder();
  return folder.empty() ? "" : folder + "/" + programs::kMonitorSessionRecord;
}

void logEnvironment() {
  std::uint32_t flags = osinfo::osFlags();
  if (flags == 0) return;
  diag::normal(
      "Environment: ",
      osinfo::osName(flags) + ((flags & osinfo::kArchitecture64) != 0 ? " 64 bit" : " 32 bit"));
}

void startWatchdogIfNone() {
  if (std::optional<platform::NamedLock> free =
          tool::getMutexLock(kWatchdogLock, kWatchdogLockWaitMs)) {
    free->release();
    tool::hideNOWaitCommand(programs::workerCommand(programs::word::kWatchdog).c_str());
  }
}

// A monitor of this user runs: it opens its About box, so starting the monitor again always
// shows the user something, tray host or not.
void askRunningMonitorForAbout() {
  if (platform::channelExists(ipc::kMonitorWindowChannel)) {
    platform::sendChannelMessage(ipc::kMonitorWindowChannel, kOpenAboutFrame);
  }
}

void stopSignalThread(Monitor* monitor) {
  // The session's end (SIGTERM) closes the monitor as its window's WM_CLOSE would.
  for (;;) {
    if (platform::waitStopSignal(-1)) monitor->quit();
  }
}

}  // namespace

Monitor::Monitor(DesktopOpener openDesktop, MonitorParts parts)
    : openDesktop_(std::move(openDesktop)),
      parts_(std::move(parts)),
      settings_(parts_.settingsFile) {}

// ---- the desktop's pieces ----

const char* Monitor::text(Text key) const {
  return monitor::text(key, state_.language.load());
}

void Monitor::setIcon(const char* name) {
  std::lock_guard hold(iconMutex_);
  currentIcon_ = name;
  if (desktop_) desktop_->setIcon(name);
}

void Monitor::menuChanged() {
  if (desktop_) desktop_->menuChanged();
}

void Monitor::closeAboutBox() {
  if (desktop_) desktop_->closeMessageBox();
}

void Monitor::pulseDebugEvent() {
  std::lock_guard hold(debugEventMutex_);
  if (debugEvent_) debug_mode::signal(*debugEvent_);
}

// ---- the About box (window thread) ----
void Monitor::showAbout() {
  State& s = state_;
  if (!s.aboutClosed.load()) return;
  s.aboutClosed.store(false);
  int language = s.language.load();
  std::string about = aboutText(language, s.debugMode.load(),
                                componentsList(readComponents(dataFolder_), language));
  if (!aboutOpenedOnce_) {
    aboutOpenedOnce_ = true;
    if (parts_.aboutFirstOpened) parts_.aboutFirstOpened(*this);
  }
  if (desktop_) {
    desktop_->showMessageBox(kAboutCaption, about, kIconProgram);
  } else {
    s.aboutClosed.store(true);
  }
}

// "Check the agent": the box is taken at once, so an About box cannot open in between.
void Monitor::showDiagnosis() {
  State& s = state_;
  if (!desktop_ || !s.aboutClosed.load()) return;
  s.aboutClosed.store(false);
  runDiagnosis([this](std::string lines) {
    postToWindow([this, lines = std::move(lines)] {
      diagnosisShown_.store(true);
      desktop_->showMessageBox(kDiagnosisCaption, lines, kIconProgram);
    });
  });
}

void Monitor::switchLanguage(int language) {
  state_.language.store(language);
  menuChanged();
  showNotice(std::string(monitor::text(Text::kSwitchTo, language)) +
             monitor::text(languageName(language), language));
}

void Monitor::flipSetting(Setting setting) {
  settings_.flip(setting);
  menuChanged();
}

void Monitor::checkForUpdate() {
  if (parts_.checkForUpdate) parts_.checkForUpdate();
}

void Monitor::command(int id) {
  if (const Language* chosen = languageOfCommand(id)) {
    switchLanguage(chosen->code);
    return;
  }
  if (const Operation* row = operationOfCommand(id)) {
    if (row->click != nullptr) diag::normal(row->click, "");
    (this->*row->run)();
  }
}

std::vector<platform::MenuEntry> Monitor::currentMenu() {
  const State& s = state_;
  return buildMenu({s.running.load(), s.language.load(), settings_.get(Setting::kSilentMode),
                    s.debugMode.load(), settings_.get(Setting::kScreenShot)});
}

// ---- the desktop session ----

// The end of the set, after the server was stopped and the watchdog told to end: what the set
// kept in the runtime folder goes.
void Monitor::leaveRuntimeFolder() {
  // The watchdog holds its lock until it has ended.
  if (std::optional<platform::NamedLock> watchdog = tool::getMutexLock(kWatchdogLock, kEndWaitMs)) {
    watchdog->release();
  }
  std::string record = sessionRecordPath();
  std::error_code ignored;
  if (!record.empty()) std::filesystem::remove(record, ignored);
  {
    std::lock_guard hold(debugEventMutex_);
    if (debugEvent_) debugEvent_->remove();
  }
  if (instanceLock_) instanceLock_->release();
  // A server killed by the stop helper lets go of its files as it dies.
  platform::waitForNoReceiver(ipc::kServerChannel, kEndWaitMs);
  platform::sweepRuntimeFolder();
}

// The desktop session is over (logout): the set ends as Quit ends it, and at once, since the
// desktop is gone with it.
void Monitor::endWithSession(std::string_view why) {
  if (ending_.exchange(true)) {
    for (;;) platform::sleepMs(kSessionPollMs);  // the first caller ends the process
  }
  diag::normal("Desktop session ended: ", why);
  stop();
  ipc::sendIPCMessage(kSenderName, ipc::kWatchdogChannel, ipc::kSuicide);
  leaveRuntimeFolder();
  std::fflush(nullptr);
  platform::exitProcess(0);
}

void Monitor::sessionLifeThread() {
  for (;;) {
    platform::sleepMs(kSessionPollMs);
    std::string why = platform::sessionGone(ownSession_, false);
    if (!why.empty()) endWithSession(why);
  }
}

// A monitor of this user holds the lock. One of this desktop session stays (it opens its About
// box); one whose session has ended, or that belongs to another login, ends with its set, and
// this monitor takes the lock. The lock, or nothing when the running monitor stays.
std::optional<platform::NamedLock> Monitor::takeOverFromEndedSession() {
  std::string record = sessionRecordPath();
  std::optional<std::string> text = record.empty() ? std::nullopt : platform::readTextFile(record);
  std::optional<platform::SessionMark> theirs =
      text ? platform::parseSessionMark(*text) : std::nullopt;
  if (!theirs) return std::nullopt;
  std::string why = platform::sessionGone(*theirs, true);
  if (why.empty() && !ownSession_.login.empty() && !theirs->login.empty() &&
      ownSession_.login != theirs->login) {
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

void Monitor::writeSessionRecord() {
  std::string record = sessionRecordPath();
  if (!record.empty()) platform::writeTextFile(record, platform::sessionMarkText(ownSession_));
}

// ---- start-up pieces ----

void Monitor::detectLanguageAtStart() {
  std::string locale = tool::toLower(platform::messagesLocale());
  diag::normal("Detect language: ", locale);
  LanguageChoice choice = detectLanguage(locale);
  diag::normal(choice.label, choice.value);
  state_.language.store(choice.language);
}

void Monitor::prepareLogSettings() {
  std::string temp = tool::userTempFolder();
  std::error_code ignored;
  std::filesystem::create_directories(temp, ignored);
  logSettingsPath_ = temp + diag::kLogSettingsFile;
  logFolder_ = platform::desktopFolder() + "/QuillmarkLog";
  logSettingsContent_ = std::string("[KVLQuillmark]\n") + "Log File=" + logFolder_ +
                        "/KVLQuillmark.txt\n" + "Log Level=5";
  state_.debugMode.store(platform::fileTest(logSettingsPath_));
}

// The first start for this user adds the roots to the user's browsers (off the window thread:
// the worker runs certutil).
void Monitor::offerRootsOnce() {
  RootTrustOffer offer;
  offer.worker = platform::programFolder() + "/" + programs::kWorkerProgram;
  offer.markerFolder = platform::configFolder(true);
  offer.language = state_.language.load();
  offer.notice = [this](const std::string& text) { showNotice(text); };
  offerRootCertificates(offer);
}

void Monitor::setReceiverActions() {
  receiverMonitor.store(this);
  fillReceiverSlots(std::make_index_sequence<std::size(kOperations)>());
}

bool Monitor::openDesktop() {
  platform::Desktop::Handlers handlers;
  handlers.menu = [this] { return currentMenu(); };
  handlers.command = [this](int id) { command(id); };
  handlers.activated = [this] { showAbout(); };
  handlers.messageBoxClosed = [this] {
    diagnosisShown_.store(false);
    state_.aboutClosed.store(true);
  };
  handlers.messageBoxKey = [this](int virtualKey, bool down) {
    if (parts_.aboutKey && !state_.aboutClosed.load() && !diagnosisShown_.load()) {
      parts_.aboutKey(virtualKey, down);
    }
  };
  handlers.report = [](std::string_view label, std::string_view value) {
    diag::normal(label, value);
  };
  handlers.displayLost = [this](std::string_view why) { endWithSession(why); };
  desktop_ = openDesktop_ ? openDesktop_(handlers) : nullptr;
  return desktop_ != nullptr;
}

// The window: its channel, the icon, the event loop.
void Monitor::runWindow() {
  platform::ChannelReceiver::OpenStatus status;
  std::shared_ptr<platform::ChannelReceiver> window =
      platform::ChannelReceiver::open(ipc::kMonitorWindowChannel, &status);
  if (window) {
    std::thread([this, window] {
      platform::ChannelReceiver::Handlers handlers;
      handlers.message = [this](std::string_view bytes) { handleWindowFrame(std::string(bytes)); };
      // Lock and switch changes go to the receiver of "KVLMonitor"; the end of the login
      // session ends the set.
      handlers.sessionChange = [this](int code) {
        if (code == platform::kSessionLogoff) endWithSession("login session closing");
      };
      handlers.refused = [](std::string_view what) { diag::warning("IPC frame dropped: ", what); };
      window->run(handlers);
    }).detach();
  }
  if (platform::installStopSignals()) std::thread(stopSignalThread, this).detach();
  trayRefresh();
  {
    std::lock_guard hold(iconMutex_);
    desktop_->showIcon(currentIcon_, kToolTip);
  }
  desktop_->run();
  if (window) window->stop();
}

// ---- operations ----

void Monitor::showNotice(const std::string& noticeText) {
  if (desktop_) desktop_->notify(cutCharacters(noticeText, kNoticeLength));
}

void Monitor::showRunningState() {
  State& s = state_;
  s.running.store(true);
  setIcon(kIconRunning);
  menuChanged();
  // Cleared in silent mode too, or it would swallow a later stop notice.
  const bool restarted = s.restartNotice.exchange(false);
  if (settings_.get(Setting::kSilentMode)) return;
  showNotice(std::string(kProductName) + " " +
             (restarted ? text(Text::kRestarted) : text(Text::kTurnedOn)));
}

void Monitor::showStoppedState() {
  State& s = state_;
  s.running.store(false);
  setIcon(kIconStopped);
  menuChanged();
  if (settings_.get(Setting::kSilentMode) || s.restartNotice.load()) return;
  showNotice(std::string(kProductName) + " " + text(Text::kTurnedOff));
}

void Monitor::trayRefresh() {
  if (desktop_) desktop_->refreshIcon();
}

void Monitor::start() {
  state_.startRequests.fetch_add(1);
  state_.desiredState.store(kDesiredRun);
}

void Monitor::stop() {
  state_.desiredState.store(kDesiredStop);
  tool::stopProcess(kServerImage);
}

void Monitor::restart() {
  State& s = state_;
  s.restartNotice.store(true);
  s.startRequests.fetch_add(1);
  s.desiredState.store(kDesiredRestart);
  s.keeperGate.store(false);
  tool::stopProcess(kServerImage);
  s.keeperGate.store(true);
}

void Monitor::quit() {
  stop();
  // The watchdog ends instead of resetting the set.
  ipc::sendIPCMessage(kSenderName, ipc::kWatchdogChannel, ipc::kSuicide);
  if (desktop_) {
    desktop_->removeIcon();
    desktop_->quit(0);
  }
}

void Monitor::debugModeOn() {
  state_.debugMode.store(true);
  closeAboutBox();
  if (!platform::writeTextFile(logSettingsPath_, logSettingsContent_)) {
    diag::warning("Write log ini file fail", "");
  }
  diag::normal("Try to create: ", logFolder_);
  std::error_code ignored;
  std::filesystem::create_directories(logFolder_, ignored);
  diag::setLog(instanceName_.c_str());
  pulseDebugEvent();
  menuChanged();
  showNotice(text(Text::kDebugOn));
}

void Monitor::debugModeOff() {
  state_.debugMode.store(false);
  closeAboutBox();
  std::error_code ignored;
  std::filesystem::remove(logSettingsPath_, ignored);
  diag::normal("Log state: ", "Disable");
  diag::disable();
  zdlog::reset();
  pulseDebugEvent();
  menuChanged();
  showNotice(text(Text::kDebugOff));
}

void Monitor::debugModeToggle() {
  if (state_.debugMode.load()) {
    debugModeOff();
  } else {
    debugModeOn();
  }
}

// Shown in silent mode too, since only the user can keep the card from locking.
void Monitor::showPinFinalTryNotice() {
  const int language = state_.language.load();
  postToWindow([this, language] { showNotice(std::string(pinFinalTryNotice(language))); });
}

void Monitor::postToWindow(std::function<void()> task) {
  if (desktop_) {
    desktop_->post(std::move(task));
  } else {
    task();
  }
}

void Monitor::handleWindowFrame(const std::string& bytes) {
  if (bytes == kOpenAboutFrame) {
    if (desktop_) desktop_->post([this] { showAbout(); });
    return;
  }
  if (bytes.starts_with(kCommandFramePrefix)) {
    int id = tool::decimalConversion(bytes.c_str() + sizeof kCommandFramePrefix - 1, true);
    if (!tool::lastConversionFailed() && desktop_) {
      desktop_->post([this, id] { command(id); });
    }
    return;
  }
  ipc::MessageRecord record = ipc::readMessage(bytes.c_str());
  if (!ipc::verifyMessage(record)) {
    diag::warning("Verify QuillmarkMessage fail", "");
    return;
  }
  const std::string instruction = record.instruction.value_or("");
  if (const Operation* row = operationOfInstruction(instruction)) {
    (this->*row->run)();
  } else {
    diag::normal("Receive unknow instruction: ", instruction);
    diag::normal("Receive unknow message: ", record.message.value_or(""));
  }
}

int Monitor::run() {
  // Identity and logging.
  instanceName_ = "QuillmarkMonitor-" + tool::instanceTag();
  ipc::setSenderName(kSenderName);
  diag::setLog(instanceName_.c_str());

  // One monitor per user: of this desktop session, or of the session that ended before it.
  ownSession_ = platform::currentSession();
  instanceLock_ = tool::getMutexLock(kSingleInstanceLock, kSingleInstanceWaitMs);
  if (!instanceLock_) instanceLock_ = takeOverFromEndedSession();
  if (!instanceLock_) {
    askRunningMonitorForAbout();
    return 0;
  }
  writeSessionRecord();

  // What the window and the keeper need: the environment and the language in the log, the
  // shared data folder, the settings, the debug-mode event, a watchdog, the debug log settings.
  logEnvironment();
  detectLanguageAtStart();
  dataFolder_ = tool::sharedDataFolder(programs::kSharedDataFolder);
  if (!dataFolder_.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(dataFolder_, ignored);
  }
  settings_.load();
  {
    std::lock_guard hold(debugEventMutex_);
    int error = 0;
    debugEvent_ = debug_mode::openOrCreate(&error);
    if (!debugEvent_) {
      diag::error("Monitor debugStatusUpdateEvent init failed. ", static_cast<long long>(error));
    }
  }
  startWatchdogIfNone();
  prepareLogSettings();

  // A window already open elsewhere gets the About request and this monitor ends, before it
  // starts a keeper: that leaves the running monitor's server alone.
  if (platform::channelExists(ipc::kMonitorWindowChannel)) {
    askRunningMonitorForAbout();
    instanceLock_->release();
    return 0;
  }

  // The desktop before the keeper, so that its first notice is not lost.
  openDesktop();

  // The workers of the monitor: PrintScreen watcher, keeper, receivers, the roots offer, and
  // the watch on the desktop session that ends the monitor with it.
  if (parts_.startPrintScreenWatcher) parts_.startPrintScreenWatcher(*this);
  setReceiverActions();
  std::thread(keeperThread, std::ref(*this)).detach();
  std::thread([this] { offerRootsOnce(); }).detach();
  if (!ownSession_.display.empty() || !ownSession_.bus.empty()) {
    std::thread([this] { sessionLifeThread(); }).detach();
  }

  // A window that appeared meanwhile opens its About box instead.
  if (platform::channelExists(ipc::kMonitorWindowChannel)) {
    askRunningMonitorForAbout();
    instanceLock_->release();
  } else {
    runWindow();
    leaveRuntimeFolder();
  }
  // The keeper and the receivers still run and may reach the desktop until the process ends:
  // it is left in place, and the process ends without destroying it.
  return 0;
}

}  // namespace qm::monitor
