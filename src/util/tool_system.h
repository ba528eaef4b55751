// What the programs ask of the system beyond what the platform layer answers by itself: the
// log lines, null-argument checks and the program set's own rules (the worker's start, the
// stop helper, per-user lock names, the listening-port test). A "null" result of the system
// is std::nullopt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/locks.h"

namespace qm::tool {

// ---- folders and files ----
std::string userTempFolder();
// Machine-wide application data folder, a separator and name (name null: the folder alone);
// "" with Error "Get copy path: " "Fail" when it cannot be had.
std::string sharedDataFolder(const char* name);
std::optional<std::string> readTextFile(const char* path);

// ---- processes and locks ----
// Logs "hideNOWaitCommand: " and starts the command hidden without waiting.
void hideNOWaitCommand(const char* command);
// The server's "KVLQuillmarkWorker.exe -start".
void workerStart();
bool isRunning(const char* imageName);
// A socket listening on the loopback address and port, read from /proc/net/tcp or
// /proc/net/tcp6.
bool portInUse(int port, bool ipv6);
// The same rule applied to the text of such a table.
bool portListed(std::string_view table, int port, bool ipv6);
// The per-user named lock "<user>_<name>", waiting up to waitMs. A lock that cannot be made
// (rather than one held by another) logs the allocation-failure pair; `failure` tells the two
// apart.
std::optional<platform::NamedLock> getMutexLock(const char* name, int waitMs,
                                                platform::LockFailure* failure = nullptr);
// The same lock's place, for a caller that tries it again and again; nullopt (after the same
// log pair) when it cannot be made.
std::optional<platform::NamedLockPlace> mutexLockPlace(const char* name);
// The process stop helper: the Suicide instruction to the channel named like the image, then
// the processes of that exact name killed, a forced second round after 3 s; true when none runs
// at the end (about 6 s at worst). Logs with the program's own sender name.
bool stopProcess(const char* imageName);

}  // namespace qm::tool
