// Well-known folders and names of this platform. The overrides of these folders are read here,
// so a test can move a whole program set into a private temporary root. Other parts of the
// platform read variables of their own: the trust stores (root_store.cpp), the desktop
// (qt/, x11_windows.cpp), the locale and the component's environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::platform {

// Folder of the running executable, without trailing separator; "" when unknown.
std::string programFolder();

// Folder of the module (program or shared library) that contains `addressInModule`, without
// trailing separator; "" when unknown.
std::string moduleFolder(const void* addressInModule);

// The "Windows folder" of the system: /etc.
std::string windowsFolder();

// The "system folder": folder of the C library.
std::string systemFolder();

// Where this platform keeps what, and who may write it (the one place of this mapping):
//   shared data folder    commonAppDataFolder()  machine-wide; installers write, users only read
//   per-user runtime      ensureRuntimeFolder()  this user only (0700): locks, events, channels,
//                                                the session area sessionAreaFolder()
//   user temp folder      userTempFolder()       this user only: $TMPDIR, else the runtime folder
//   config folder         configFolder()         this user only: settings
//   state folder          stateFolder()          this user only: default log file, dumps
//   download folder       downloadFolder()       this user only: the only files a web page may
//                                                name (see confined_files.h)

// Machine-wide application data: $QUILLMARK_COMMON_APPDATA, else /var/lib. No trailing separator.
std::string commonAppDataFolder();

// User temp folder, always ending with a separator: $TMPDIR unless other users may write there
// (/tmp itself, say), else the per-user runtime folder, plus "/". "" when neither can be had.
std::string userTempFolder();

// Desktop: $XDG_DESKTOP_DIR, else XDG_DESKTOP_DIR of user-dirs.dirs (read as for the download
// folder below), else $HOME/Desktop; "" when there is no home. Not created here. No trailing
// separator.
std::string desktopFolder();

// The user's download folder as xdg-user-dirs records it: XDG_DOWNLOAD_DIR of
// $XDG_CONFIG_HOME/user-dirs.dirs (an absolute XDG_CONFIG_HOME only, else ~/.config), when its
// value is "$HOME/..." or absolute; else ~/Downloads. "" when there is no home. Not created here.
// No trailing separator.
std::string downloadFolder();

// "%HOMEDRIVE%%HOMEPATH%\": $HOME plus "/".
std::string homeFolder();

// Per-user state folder: $XDG_STATE_HOME/KVLQuillmark, else ~/.local/state/KVLQuillmark; "" when
// there is no home. Not created here. No trailing separator.
std::string stateFolder();

// Default log file "C:\ZDLog.log" of this platform: <state folder>/ZDLog.log.
std::string defaultLogFile();

// Crash dump folder "C:\tmp": $QUILLMARK_DUMP_DIR, else <state folder>/dumps (never created by
// the programs: dumps are written only where the user made the folder).
std::string dumpFolder();

// Finds or makes the per-user runtime folder: $XDG_RUNTIME_DIR/KVLQuillmark, else
// /run/user/<uid>/KVLQuillmark when that folder is the user's, else /tmp/KVLQuillmark-<uid>;
// created 0700 when missing and used only while it is a real folder of this user that no one else
// may enter. Otherwise (see refusedRuntimeFolder()) every program of the user uses <state
// folder>/run under the same rule; only when that cannot be had either does this process get a
// fresh folder of its own (see runtimeFolderOfThisProcessOnly()), removed by exitProcess(). "" when
// not even that can be made. Named locks, events, channels and the session area live here.
std::string ensureRuntimeFolder();

// The end of a program set: removes from the runtime folder the lock files no one holds and the
// channel sockets no receiver holds, then those of its folders that are left empty. Whatever a
// running program holds stays.
void sweepRuntimeFolder();

// The runtime folder that was refused (someone else's, a link, or open to others) when
// ensureRuntimeFolder() had to fall back; "" when none was.
std::string refusedRuntimeFolder();

// True when ensureRuntimeFolder() is a folder of this process alone: no other program of the user
// sees its locks, events or channels, so none of theirs can be seen either.
bool runtimeFolderOfThisProcessOnly();

// The session area "Tempfile": <per-user runtime folder>/Tempfile, so that no other user can reach
// a session's library copy. "" without a runtime folder. Not created here.
std::string sessionAreaFolder();

// Per-user settings folder: $XDG_CONFIG_HOME/KVLQuillmark (an absolute one only), else
// ~/.config/KVLQuillmark; "" when there is no home. Not created here (configFolder(true) of
// config_folder.h makes it). No trailing separator.
std::string configFolder();

// Folder of crypto components: $QUILLMARK_COMPONENT_DIR, else <program folder>/components.
std::string componentFolder();

// Name of the effective user; nullopt when it cannot be found.
std::optional<std::string> userName();

// Turns a path written with Windows separators into this platform's form ("\" to "/").
std::string nativePath(std::string_view path);

// Executable name of a Windows image name: "X.exe" -> "X" (case-insensitive suffix).
std::string executableName(std::string_view imageName);

// Library file name of a Windows library name: "X.dll" -> "X.so".
std::string libraryName(std::string_view dllName);

}  // namespace qm::platform
