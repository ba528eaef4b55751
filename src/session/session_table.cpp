#include "session/session_table.h"

#include <array>
#include <ctime>
#include <filesystem>
#include <limits>
#include <system_error>

#include "platform/files.h"
#include "platform/locks.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "session/channel_value.h"
#include "util/build_info.h"
#include "util/diag.h"
#include "util/result_codes.h"
#include "util/tool.h"
#include "util/tool_system.h"

namespace qm::session {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kNoStamp = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kVersionLength = 63;
constexpr std::size_t kInstallerNameLength = 511;
constexpr char kMarkerName[] = "KVLQuillmarkMainVersion";
// Held by the one live server of this user that owns the session area; its death releases it.
constexpr char kAreaLockName[] = "KVLQuillmarkSessionArea";
constexpr int kSessionIdDraws = 4;

// Process-wide, unguarded: the server lets one request at a time in.
struct Table {
  std::array<Session, kSessionSlots> slots;
  std::array<std::uint64_t, kSessionSlots> stamps;
  std::uint64_t counter = 0;
  std::string sharedDataFolder;
  std::string sessionArea;  // per user, in the runtime folder
  std::string programFolder;
  std::optional<platform::NamedLock> areaLock;
};

Table& table() {
  static Table instance = [] {
    Table t;
    t.stamps.fill(kNoStamp);
    return t;
  }();
  return instance;
}

const std::string& sessionArea() {
  return table().sessionArea;
}

// Takes the session area when no other live server owns it. A server that started beside a
// live one may take it later, once that one has gone, so that no third server wipes its copies.
bool ownSessionArea() {
  Table& t = table();
  if (!t.areaLock) t.areaLock = tool::getMutexLock(kAreaLockName, 0);
  return t.areaLock.has_value();
}

// The file name a Windows library name stands for here: "X.dll" -> "X.so".
std::string libraryFile(const std::string& comName) {
  return platform::libraryName(comName + ".dll");
}

std::int64_t now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// An open session other than `slot` that runs on the installed file (the same file under any name).
std::optional<int> sessionOnInstalledFile(const std::string& installed, int slot) {
  const Table& t = table();
  for (int other = 0; other < kSessionSlots; ++other) {
    const Session& s = t.slots[other];
    if (other == slot || s.id.empty() || !s.adapter.loaded() || s.adapter.isCopy()) continue;
    std::error_code ec;
    const std::string& path = s.adapter.path();
    if (path == installed || fs::equivalent(path, installed, ec)) return other;
  }
  return std::nullopt;
}

std::optional<int> oldestSlot() {
  const Table& t = table();
  std::optional<int> oldest;
  for (int slot = 0; slot < kSessionSlots; ++slot) {
    if (t.stamps[slot] == kNoStamp) continue;
    if (!oldest || t.stamps[slot] < t.stamps[*oldest]) oldest = slot;
  }
  return oldest;
}

void logExists(const char* label, const std::string& path) {
  if (platform::fileTest(path)) {
    diag::normal(label, "Exist");
  } else {
    diag::error(label, "Not Exist");
  }
}

// Removes the adapter copies ("*.so") directly inside `folder`.
void deleteLibraries(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->path().extension() == ".so" && !it->is_directory(typeError)) {
      fs::remove(it->path(), typeError);
    }
  }
}

}  // namespace

qm::json::JsonMap answerWithResult(const char* result) {
  qm::json::JsonMap answer = qm::json::JsonMap::create();
  if (!answer) {
    QM_ALLOCATION_FAILURE();
    return answer;
  }
  answer.set("result", result);
  return answer;
}

qm::json::JsonMap answerWithResult(int code) {
  return answerWithResult(std::to_string(code).c_str());
}

bool initialiseSessionTable(const std::string& sharedDataFolder, const std::string& programFolder) {
  diag::setLog("QuillmarkSession");
  Table& t = table();
  for (Session& s : t.slots) s = Session{};
  t.stamps.fill(kNoStamp);
  t.sharedDataFolder = sharedDataFolder;
  t.sessionArea = platform::sessionAreaFolder();
  t.programFolder = programFolder;
  std::error_code ec;
  // The shared data folder is the installer's; a user's server may not be able to write there.
  if (!sharedDataFolder.empty()) fs::create_directories(sharedDataFolder, ec);

  channelValues().initialise();

  std::string marker = sharedDataFolder.empty() ? "" : sharedDataFolder + "/" + kMarkerName;
  if (marker.empty() ||
      !platform::writeTextFile(marker, std::string("Quillmark version=") + build::kServerVersion)) {
    diag::warning("Write Quillmark version: ", "Fail");
  }
  if (t.sessionArea.empty()) {
    diag::error("Session area: ", "No runtime folder");
    return false;
  }

  // A crashed run may have left copies behind; the area is rebuilt at every start, but never
  // under a live server, whose sessions run from the copies in it.
  if (ownSessionArea()) {
    fs::remove_all(sessionArea(), ec);
  } else {
    diag::warning("Session area kept, in use by another server: ", sessionArea());
  }
  // The user's alone whatever the umask: each session's adapter copy runs from here.
  fs::create_directories(sessionArea(), ec);
  fs::permissions(sessionArea(), fs::perms::owner_all, ec);
  for (int slot = 0; slot < kSessionSlots; ++slot) {
    if (fs::create_directory(sessionFolder(slot), ec)) {
      fs::permissions(sessionFolder(slot), fs::perms::owner_all, ec);
    }
  }
  return platform::folderExists(sessionArea());
}

bool sessionAreaHeldByAnotherServer() {
  return !sessionArea().empty() && !ownSessionArea();
}

void releaseAllSessions() {
  diag::normal("[QuillmarkFinal] ", "Start release all adapters");
  while (std::optional<int> slot = oldestSlot()) {
    diag::normal("Release session index: ", *slot);
    releaseSession(slot);
  }
  // Copies whose deletion failed during the run (and stale ones) go now; those of another live
  // server stay.
  const Table& t = table();
  if (t.sessionArea.empty() || !ownSessionArea()) return;
  deleteLibraries(t.sessionArea);
  for (int slot = 0; slot < kSessionSlots; ++slot) deleteLibraries(sessionFolder(slot));
  // The area is made anew at each start: with the sessions gone their folders go too, and the
  // area with them when nothing else is in it, so an ended set leaves nothing behind.
  std::error_code ec;
  for (int slot = 0; slot < kSessionSlots; ++slot) fs::remove_all(sessionFolder(slot), ec);
  fs::remove(t.sessionArea, ec);  // only when empty
}

std::optional<int> findSession(std::string_view id) {
  const Table& t = table();
  for (int slot = 0; slot < kSessionSlots; ++slot) {
    const std::string& slotId = t.slots[slot].id;
    if (!slotId.empty() && id.find(slotId) != std::string_view::npos) return slot;
  }
  return std::nullopt;
}

std::optional<std::string> newSessionId() {
  const Table& t = table();
  // A few draws: with a working random source a second one is already rare. A source that keeps
  // failing (or repeating) must not hold the request lock for ever.
  for (int draw = 0; draw < kSessionIdDraws; ++draw) {
    unsigned char bytes[8];
    if (!platform::randomBytes(bytes, sizeof bytes)) {
      diag::warning("Session id random source: ", "Fail");
      continue;
    }
    std::string id = tool::instanceTagFromBytes(bytes);
    bool used = false;
    for (int slot = 0; slot < kSessionSlots && !used; ++slot) {
      if (t.slots[slot].id == id) {
        diag::normal("Session id collision index: ", slot);
        used = true;
      }
    }
    if (!used) return id;
  }
  return std::nullopt;
}

namespace {

// Why an opening step stopped: the "result" the page gets, or nothing for the answer as it was.
struct Failure {
  std::optional<std::string> result;
};
using MaybeFailure = std::optional<Failure>;  // nullopt: the step succeeded

Failure failWith(int code) {
  return Failure{std::to_string(code)};
}

// A free slot, else the oldest session makes room.
std::optional<int> takeSlot() {
  Table& t = table();
  for (int slot = 0; slot < kSessionSlots; ++slot) {
    if (t.slots[slot].id.empty()) return slot;
  }
  diag::warning("Quillmark slot is full, release the oldest one", "");
  std::optional<int> oldest = oldestSlot();
  if (!oldest) {
    diag::warning("Get the oldest SessionIndex fail", "");
    return std::nullopt;
  }
  diag::normal("Release session index: ", *oldest);
  releaseSession(oldest);
  return oldest;
}

// Stamp and identity.
Session& startSession(int slot, const std::string& id) {
  Table& t = table();
  Session& s = t.slots[slot];
  t.stamps[slot] = t.counter++;
  diag::normal("Session index: ", slot);
  s.id = id;
  s.startTime = now();
  diag::normal("Init time: ", static_cast<long long>(s.startTime));
  return s;
}

// Copy and load; the installed file is the fall-back.
MaybeFailure loadAdapter(Session& s, int slot, const OpenRequest& request) {
  const std::string file = libraryFile(request.comName);
  const std::string installed = table().programFolder + "/" + request.libDir + "/" + file;
  // Without a session area (no runtime folder) there is nowhere private to copy to.
  const std::string copy = sessionArea().empty() ? "" : sessionFolder(slot) + "/" + file;
  diag::normal("Original adapter: ", installed);
  diag::normal("Copy adapter: ", copy);

  LoadedAdapter& adapter = s.adapter;
  std::string loadError;
  if (adapter.copy(installed, copy)) {
    diag::normal("Copy adapter state: ", "Success");
    if (adapter.loadCopy(&loadError)) {
      diag::normal("Copied adapter: ", "Active");
      return std::nullopt;
    }
    diag::warning("Copied adapter: ", "Inactive");
  } else {
    diag::warning("Copy adapter state: ", "Fail");
  }
  // The installed file is one instance for the whole process: a second session on it would share
  // the first one's component state (logins, close). Only one session may run on it.
  if (std::optional<int> user = sessionOnInstalledFile(installed, slot)) {
    diag::warning("Origin adapter: ", "Inactive");
    diag::warning("Adapter load error reason: ",
                  "Installed adapter in use by session index " + std::to_string(*user));
    diag::normal("Release session index: ", slot);
    return failWith(result::kAdapterNotLoadable);
  }
  if (!adapter.loadInstalled(installed, &loadError)) {
    diag::warning("Origin adapter: ", "Inactive");
    if (diag::enabled()) {
      logExists("Origin adpater: ", installed);
      logExists("Copied adpater: ", copy);
    }
    diag::warning("Adapter load error reason: ", loadError);
    diag::normal("Release session index: ", slot);
    return failWith(result::kAdapterNotLoadable);
  }
  diag::normal("Origin adapter: ", "Active");
  adapter.dropUnloadedCopy();
  return std::nullopt;
}

// Bind the exports.
MaybeFailure bindAdapter(Session& s, const std::string& comName) {
  s.adapterName = comName;
  const bool bound = s.adapter.bind();
  if (diag::enabled()) {
    diag::normal("Json string callMethod: ", s.adapter.hasStringEntry() ? "Active" : "Inactive");
    diag::normal("Json map callMethod: ", s.adapter.hasMapEntry() ? "Active" : "Inactive");
  }
  if (!bound) {
    diag::warning("All callMethod load fail", "");
    return failWith(result::kNoEntryPoint);
  }
  if (s.adapter.hasMapEntry()) {
    diag::normal("Json map init: ", "Active");
  } else {
    diag::normal("Json string init: ", "Active");
  }
  return std::nullopt;
}

MaybeFailure unlockAdapter(Session& s, const std::string& origin) {
  const std::string result = s.adapter.unlock(origin);
  if (result != "0") {
    diag::warning("Unlock result: ", result);
    return Failure{result};
  }
  diag::normal("Unlock: ", "Success");
  return std::nullopt;
}

// Version query; a code in the adapter's error range ends the opening.
MaybeFailure queryVersion(Session& s) {
  const std::string version = s.adapter.version(kVersionLength);
  if (version.empty()) {
    diag::warning("Init adapter: ", "Fail");
    return Failure{};
  }
  s.adapterVersion = version;
  const int number = tool::decimalConversion(version.c_str(), false);
  if (!tool::lastConversionFailed() && number >= result::kAdapterErrorFirst &&
      number <= result::kAdapterErrorLast) {
    diag::warning("Parse component version error: ", number);
    return failWith(number);
  }
  diag::normal("Extract component version: ", "Success");
  return std::nullopt;
}

// Version checks: the minimum must not be above the real version.
MaybeFailure checkVersions(qm::json::JsonMap& answer, const Session& s,
                           const OpenRequest& request) {
  const std::string minServer = tool::cut(request.minServerVersion, kVersionLength);
  std::string minLib = tool::cut(request.minLibVersion, kVersionLength);
  if (minLib.empty()) minLib = "0.0.0.0";
  auto passes = [](const std::string& minimum, const std::string& real) {
    int order = tool::versionCompare(minimum.c_str(), real.c_str());
    return order == 0 || order == -1;
  };
  const std::string& version = s.adapterVersion;

  answer.set("ServerVersion", build::kServerVersion);
  answer.set("LibVersion", version.c_str());
  diag::warning("Mini server version: ", minServer);
  diag::warning("Real server version: ", build::kServerVersion);
  if (!passes(minServer, build::kServerVersion)) {
    diag::warning("Verify server version: ", "Fail");
    return failWith(result::kServerTooOld);
  }
  diag::normal("Verify server version: ", "Pass");

  diag::warning("Mini adapter version: ", minLib);
  diag::warning("Real adapter version: ", version);
  if (!passes(minLib, version)) {
    diag::warning("Verify adapter version: ", "Fail");
    return failWith(result::kAdapterTooOld);
  }
  diag::normal("Verify adapter version: ", "Pass");
  return std::nullopt;
}

// Installer version file of the named installer.
void readInstallerVersion(qm::json::JsonMap& answer, Session& s, const std::string& name) {
  const std::string installerName = sanitiseName(tool::cut(name, kInstallerNameLength));
  if (installerName.empty()) return;
  diag::normal("InstallerName: ", installerName);
  std::string file = tool::stripExe(table().sharedDataFolder + "/" + installerName + "Version.txt");
  diag::normal("InstallerVersionFile: ", file);
  std::string installerVersion =
      tool::cut(tool::readTextFile(file.c_str()).value_or(""), kVersionLength);
  diag::normal("InstallerVersion: ", installerVersion);
  answer.set("InstallerVersion", installerVersion.c_str());
  s.installerVersion = installerVersion;
}

}  // namespace

std::optional<int> openSession(qm::json::JsonMap& answer, const OpenRequest& request) {
  if (request.id.empty()) return std::nullopt;  // an id-less slot would count as free
  const std::optional<int> slot = takeSlot();
  if (!slot) return std::nullopt;
  ownSessionArea();  // claimed late when this server started beside a live one

  Session& s = startSession(*slot, request.id);
  // Each step runs only while every step before it succeeded.
  MaybeFailure firstFailure = loadAdapter(s, *slot, request);
  if (!firstFailure) firstFailure = bindAdapter(s, request.comName);
  if (!firstFailure) firstFailure = unlockAdapter(s, request.origin);
  if (!firstFailure) firstFailure = queryVersion(s);
  if (!firstFailure) firstFailure = checkVersions(answer, s, request);
  if (firstFailure) {
    releaseSession(slot);
    if (firstFailure->result) answer = answerWithResult(firstFailure->result->c_str());
    return std::nullopt;
  }
  readInstallerVersion(answer, s, request.installerName);
  return slot;
}

void releaseSession(std::optional<int> slot) {
  if (!slot || *slot < 0 || *slot >= kSessionSlots) return;
  Table& t = table();
  Session& s = t.slots[*slot];
  t.stamps[*slot] = kNoStamp;
  if (s.id.empty()) return;

  s.browserMode = 0;
  diag::normal("Release Session id: ", s.id);
  diag::normal("Release AdapterName: ", s.adapterName);
  diag::normal("Release Adapter Version: ", s.adapterVersion);
  diag::normal("Release Installer Version: ", s.installerVersion.value_or(""));
  s.id.clear();
  s.adapterName.clear();
  s.adapterVersion.clear();
  s.installerVersion.reset();
  s.startTime = 0;
  s.adapter.release();
}

Session* session(int slot) {
  if (slot < 0 || slot >= kSessionSlots) return nullptr;
  Session& s = table().slots[slot];
  return s.id.empty() ? nullptr : &s;
}

std::optional<std::uint64_t> creationStamp(int slot) {
  if (slot < 0 || slot >= kSessionSlots || table().stamps[slot] == kNoStamp) return std::nullopt;
  return table().stamps[slot];
}

std::string sessionFolder(int slot) {
  return sessionArea() + "/Session_" + std::to_string(slot);
}

std::string sanitiseName(std::string_view name) {
  static constexpr std::string_view kRemoved = "<>:\"/\\|?*;&$";
  std::string out;
  for (char c : name) {
    if (kRemoved.find(c) == std::string_view::npos) out.push_back(c);
  }
  if (out == "..") out.clear();
  return out;
}

}  // namespace qm::session
