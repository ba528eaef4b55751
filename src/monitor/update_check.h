// The update check (menu command 61017): starts the updater from the program folder.
#pragma once

#include <string>

namespace qm::monitor {

inline constexpr char kUpdaterImage[] = "QuillmarkUpgrader.exe";
inline constexpr char kCheckUpdateArgument[] = "-checkupdate";
inline constexpr int kUpdateCheckPauseMs = 1000;

// Starts "QuillmarkUpgrader -checkupdate" from `programFolder` hidden, without waiting, logging
// "Check Quillmark: " with its path and "ShellExecute error:" with the start's error number (0
// when it runs), then pauses `pauseMs`. Returns that error number.
int checkForUpdate(const std::string& programFolder, int pauseMs = kUpdateCheckPauseMs);

}  // namespace qm::monitor
