// The table of 32 sessions. Each session runs its own copy of the adapter library, copied into
// its session folder, so every page gets its own library state and component instance.
// Not thread-safe: the server serialises every request and the final release with one lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "session/loaded_adapter.h"
#include "util/json_map.h"

namespace qm::session {

inline constexpr int kSessionSlots = 32;

struct Session {
  std::string id;  // empty: free slot
  std::string adapterName;
  std::string adapterVersion;
  std::optional<std::string> installerVersion;
  LoadedAdapter adapter;
  int browserMode = 0;
  std::int64_t startTime = 0;
};

// Session area (the per-user <runtime folder>/Tempfile) removed and recreated, 32 slots free,
// creation stamps none, channel store reset and its key drawn, version marker written into the
// shared data folder when this user may (a failure is logged, never fatal). The area belongs to
// one live server per user (a named lock held until the process ends): when another holds it, the
// area is left as it is. False when there is no session area.
bool initialiseSessionTable(const std::string& sharedDataFolder, const std::string& programFolder);

// True when another live server of this user owns the session area (it already serves this
// user's pages).
bool sessionAreaHeldByAnotherServer();

// Releases every open session, oldest first, and, when this server owns the session area,
// deletes the adapter copies left in it.
void releaseAllSessions();

// First slot whose id occurs inside `id` (case-sensitive); nullopt when none.
std::optional<int> findSession(std::string_view id);

// A fresh instance tag that no slot uses; nullopt when a few draws of the random source all
// failed or collided.
std::optional<std::string> newSessionId();

struct OpenRequest {
  std::string id;
  std::string libDir;
  std::string comName;
  std::string origin;
  std::string installerName;
  std::string minServerVersion;
  std::string minLibVersion;
};

// Opens a session (evicting the oldest when all slots are taken): copy, load (the installed file
// only when the copy fails and no other open session runs on it), bind, unlock,
// version query and checks, installer version. On success returns the slot and has set
// "ServerVersion", "LibVersion" (and "InstallerVersion") in `answer`. On failure the slot is
// free again and `answer` holds what the page gets: a fresh map with the failure "result", or
// the map as it was.
std::optional<int> openSession(qm::json::JsonMap& answer, const OpenRequest& request);

// Ends the session in `slot` and frees the slot; free slots and nullopt are ignored.
void releaseSession(std::optional<int> slot);

// The record of an open slot; nullptr for a free slot or a number out of range.
Session* session(int slot);

// A fresh answer map holding only "result"; empty when it cannot be made.
qm::json::JsonMap answerWithResult(const char* result);
qm::json::JsonMap answerWithResult(int code);

// Drops the characters < > : " / \ | ? * ; & $ from a folder or file name; ".." becomes empty.
std::string sanitiseName(std::string_view name);

// Creation stamp of a slot (tests and logs); nullopt for "none".
std::optional<std::uint64_t> creationStamp(int slot);

// Folder of a slot's session copy: <session area>/Session_<slot>.
std::string sessionFolder(int slot);

}  // namespace qm::session
