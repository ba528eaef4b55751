// KVLQuillmarkMonitor: the program of the set that the user sees. It keeps the server running
// (the keeper), shows its state with a tray icon, menu and notices, switches debug logging for
// the whole set, and takes instructions from the worker and the other programs.
#pragma once

#include <functional>
#include <string>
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

// The program: start-up, the event loop, the end. Returns the exit code.
int runMonitor();

// ---- operations for the keeper, the receivers and the settings, screenshot and key pieces;
// callable from any thread ----
void showRunningState();
void showStoppedState();
// A notice, shown whatever silent mode says (the callers decide).
void showNotice(const std::string& text);
void trayRefresh();
void start();
// Block the calling thread while the server stops.
void stop();
void restart();
void quit();
void debugModeOn();
void debugModeOff();
void debugModeToggle();
void saveSettings();
// Runs the task on the window (GUI) thread; at once where there is no desktop.
void postToWindow(std::function<void()> task);

// The main channel's handling of one frame (tests call it too).
void handleWindowFrame(const std::string& bytes);

}  // namespace qm::monitor
