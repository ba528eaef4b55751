// The tray menu and its command ids.
#pragma once

#include <vector>

#include "platform/desktop.h"

namespace qm::monitor {

// Command ids of the menu and of the window's other commands.
inline constexpr int kCommandStop = 61001;
inline constexpr int kCommandStart = 61002;
inline constexpr int kCommandRestart = 61003;
inline constexpr int kCommandAbout = 61004;
inline constexpr int kCommandDebugOn = 61005;
inline constexpr int kCommandDebugOff = 61006;
inline constexpr int kCommandLanguage1 = 61007;
inline constexpr int kCommandLanguage2 = 61008;
inline constexpr int kCommandLanguage8 = 61010;
inline constexpr int kCommandSystemHint = 61011;
inline constexpr int kCommandScreenshots = 61012;
inline constexpr int kCommandLanguage4 = 61013;
inline constexpr int kCommandDebugOnToo = 61014;
inline constexpr int kCommandDebugOffMenu = 61015;
inline constexpr int kCommandUpdateCheck = 61017;
inline constexpr int kCommandAutoUpdate = 61018;
inline constexpr int kCommandDiagnose = 61019;
inline constexpr int kCommandQuit = 40002;
inline constexpr int kCommandQuitMenu = 40003;

struct MenuInputs {
  bool running;
  int language;
  bool silentMode;
  bool debugMode;
  bool screenshotOnPrint;
};

// The menu, built anew for each showing.
std::vector<platform::MenuEntry> buildMenu(const MenuInputs& inputs);

}  // namespace qm::monitor
