/*
 * Turns one page request into an answer map. It finds the session named by SessionId or makes a
 * new id, opens a session on the table's adapter when none exists, and then either handles a
 * built-in function or passes the request to the session's adapter. Sessions live in the session
 * table reached through findSession, openSession, session and releaseSession, and channel values
 * go to the shared channelValues() store. The answer map is created once and carries SessionID for
 * a fresh id, except where an error or a built-in returns a map from answerWithResult instead.
 */
#include "session/request_processor.h"

#include <string>

#include "session/channel_value.h"
#include "session/top_window.h"
#include "util/aes_text.h"
#include "util/build_info.h"
#include "util/diag.h"
#include "util/result_codes.h"
#include "util/secret.h"
#include "util/tool.h"
#include "util/zdlog.h"

namespace qm::session {

namespace {

// Together these three name the one adapter the path table allows; a request whose PathID equals
// the first gets the other two.
constexpr char kTablePathId[] = "CBE8FF3EEF8E47CAA718006350511855";
constexpr char kTableLibDir[] = "KVL";
constexpr char kTableComName[] = "KVLZDGPKICryptATLAdapter";

// Longest value kept of each request key; a longer one is cut.
constexpr std::size_t kShortValue = 63;
// Used for PathID, FunctionName and InstallerName; folder, component and version texts use
// kShortValue.
constexpr std::size_t kLongValue = 511;

// Case-insensitive membership, so "echo" matches "Echo".
bool isAnyOf(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (tool::equalsNoCase(name, n)) return true;
  }
  return false;
}

// An absent key reads as an empty text, and a longer value is cut: a 100-character ComName keeps
// its first 63.
std::string readText(const QuillmarkJsonMap* map, const char* key, std::size_t length) {
  std::string text = qm::json::getText(map, key).value_or("");
  if (text.size() > length) text.resize(length);
  return text;
}

// Eight characters of 0-9 and A-Z followed by "_SID".
bool isSessionIdShape(std::string_view id) {
  // "1A2B3C4D_SID" passes, while an id with a lower-case letter or with 13 characters fails.
  if (id.size() != 12 || id.substr(8) != "_SID") return false;
  for (char c : id.substr(0, 8)) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// Picks the adapter library for a new session; false (with the answer to give) when the
// request may not use the library it names.
bool chooseAdapter(const QuillmarkJsonMap* request, std::string& libDir, std::string& comName) {
  const std::string pathId = readText(request, "PathID", kLongValue);
  libDir = sanitiseName(readText(request, "LibDir", kShortValue));
  comName = sanitiseName(readText(request, "ComName", kShortValue));
  diag::normal("Adapter folder: ", libDir);
  diag::normal("Adapter name: ", comName);

  // A PathID equal to the table's id replaces both names with the table's, whatever LibDir and
  // ComName said.
  if (!pathId.empty()) {
    diag::normal("Path id mode: ", "Active");
    if (tool::equalsNoCase(pathId, kTablePathId)) {
      libDir = kTableLibDir;
      comName = kTableComName;
    }
  } else {
    diag::normal("Path id check location mode: ", "Active");
    // Without a PathID, both names must match the table, ignoring case.
    const bool inTable =
        tool::equalsNoCase(libDir, kTableLibDir) && tool::equalsNoCase(comName, kTableComName);
    const char* verdict = inTable ? "Success" : "Fail";
    diag::warning("Path table compare: ", verdict);
    diag::warning("Lib: ", kTableLibDir);
    diag::warning("Component: ", kTableComName);
    if (!inTable) {
      diag::normal("Out of path table connection: ", "Reject");
      return false;
    }
    // File names are case-sensitive here: load the file the table names.
    libDir = kTableLibDir;
    comName = kTableComName;
  }
  // Only a PathID other than the table's reaches this check with the request's own names, which
  // must then both be non-empty.
  if (libDir.empty() || comName.empty()) {
    diag::normal("No path information connection: ", "Reject");
    return false;
  }
  return true;
}

// Calls the session's adapter for the function and puts its text into the answer.
qm::json::JsonMap callSessionAdapter(qm::json::JsonMap answer, int slot,
                                     const QuillmarkJsonMap* request,
                                     const std::string& functionName,
                                     std::uint32_t serverProcessId) {
  // The slot comes from findSession or openSession, so session() is taken to exist.
  Session& s = *session(slot);
  std::optional<TopWindowMode> promotion;
  // topuidetect wins when both flags are set.
  if (qm::json::getBool(request, "topuidetect")) {
    diag::normal("Set top component UI: ", "Enable");
    promotion = TopWindowMode::kComponent;
  } else if (qm::json::getBool(request, "topuialldetect")) {
    diag::normal("Set top all system UI: ", "Enable");
    promotion = TopWindowMode::kAllWindows;
  }
  // Without an entry point the session is closed and a fresh result answer replaces the built one,
  // dropping any SessionID set in it.
  if (!s.adapter.bound()) {
    releaseSession(slot);
    return answerWithResult(result::kNoEntryPoint);
  }
  // Promotion runs only around the adapter call and is stopped straight after it.
  if (promotion) startTopWindowPromotion(serverProcessId, *promotion);
  const char* result = s.adapter.call(request, functionName.c_str());
  if (promotion) stopTopWindowPromotion();

  // A null answer from the adapter becomes an empty result.
  const std::string text = result ? result : "";
  if (diag::enabled()) {
    const char* heading =
        text.find('\n') != std::string::npos ? " Component result:\n" : " Component result: ";
    // hide_result logs one asterisk per character, so a 6-character answer shows as "******" and
    // only its length is visible.
    if (qm::json::getBool(request, "hide_result")) {
      zdlog::writeLine(5, "%s%s", heading, std::string(text.size(), '*').c_str());
    } else {
      zdlog::writeLine(5, "%s%s", heading, text.c_str());
    }
  }
  answer.set("result", text.c_str());
  return answer;
}

qm::json::JsonMap setChannelValue(const QuillmarkJsonMap* request) {
  std::optional<std::string> channel = qm::json::getText(request, "channel");
  std::optional<std::string> domains = qm::json::getText(request, "domain_list");
  std::optional<std::string> value = qm::json::getText(request, "value");
  const int timeout = qm::json::getInt(request, "timeout");
  int code = result::kMissingParameter;
  // Any missing text leaves the code at kMissingParameter.
  if (channel && domains && value) {
    code = channelValues().store(channel->c_str(), domains->c_str(), timeout, value->c_str());
  }
  // The request's copy of the value is wiped whether or not it was stored.
  if (value) qm::wipe(*value);
  return answerWithResult(code);
}

qm::json::JsonMap getChannelValue(const QuillmarkJsonMap* request, const char* origin) {
  std::optional<std::string> channel = qm::json::getText(request, "channel");
  if (!channel) return answerWithResult(result::kMissingParameter);
  std::optional<std::string> value = channelValues().read(channel->c_str(), origin);
  // nullopt (an undecipherable value) becomes kUnreadable. An unknown channel, a refused origin or
  // a timeout give an answer holding the empty text.
  if (!value) return answerWithResult(result::kUnreadable);
  qm::json::JsonMap answer = answerWithResult(value->c_str());
  // The local copy is wiped once the answer holds the text.
  qm::wipe(*value);
  return answer;
}

}  // namespace

qm::json::JsonMap processRequest(const QuillmarkJsonMap* request, const char* origin,
                                 std::uint32_t serverProcessId) {
  // Returns an empty map, not an error answer, when either input is null.
  if (request == nullptr || origin == nullptr) {
    QM_NULL_PARAMETER(request == nullptr ? "JsonMap" : "Origin");
    return {};
  }
  qm::json::JsonMap answer = qm::json::JsonMap::create();
  if (!answer) {
    QM_ALLOCATION_FAILURE();
    return answer;
  }
  qm::json::dumpParameters(request);

  // Find the session, or make an id for a new one. An unknown id is taken over for the new
  // session (a page keeps its id across an eviction) only when it has the shape of an id made
  // here: ids match as parts of the sent text, so a page-made "_SID" would catch every page.
  std::string sessionId = readText(request, "SessionId", kShortValue);
  std::optional<int> slot;
  if (!sessionId.empty()) slot = findSession(sessionId);
  // An unknown id of the wrong shape is dropped, so a fresh one is made below; a known id is kept
  // whatever its shape.
  if (!slot && !sessionId.empty() && !isSessionIdShape(sessionId)) sessionId.clear();
  if (!slot && sessionId.empty()) {
    diag::normal("Generate new session id", "");
    std::optional<std::string> fresh = newSessionId();
    if (!fresh) {
      diag::error("Generate new session id: ", "Fail");
      return answerWithResult(result::kUnreadable);
    }
    sessionId = std::move(*fresh);
    // SessionID is sent back only for a fresh id; a page reusing a well-shaped unknown id keeps
    // its own.
    answer.set("SessionID", sessionId.c_str());
  }
  diag::normal("Session id: ", sessionId);

  const std::string functionName = readText(request, "FunctionName", kLongValue);
  const bool isEcho = isAnyOf(functionName, {"QuillmarkEcho", "Echo"});

  // No session yet: open one (closing calls have nothing to close).
  if (!slot) {
    // Closing calls without a session return at once and open nothing; the answer carries the
    // fresh SessionID if one was made.
    if (isAnyOf(functionName, {"QuillmarkClose", "QuillmarkForceRelease", "QuillmarkRelease"})) {
      diag::normal("No specific adapter to release", "");
      return answer;
    }
    OpenRequest open;
    if (!chooseAdapter(request, open.libDir, open.comName))
      return answerWithResult(result::kAdapterNotAllowed);
    open.id = sessionId;
    open.origin = origin;
    open.installerName = readText(request, "InstallerName", kLongValue);
    open.minServerVersion = readText(request, "minServerVersion", kShortValue);
    open.minLibVersion = readText(request, "minLibVersion", kShortValue);
    // On failure the answer is returned as openSession left it.
    slot = openSession(answer, open);
    if (!slot) return answer;
    if (isEcho) {
      // Echo on a new session only records the browser mode, without calling the adapter:
      // QuillmarkMode 1 gives 1 and any other value gives 0.
      session(*slot)->browserMode = qm::json::getInt(request, "QuillmarkMode") == 1 ? 1 : 0;
      answer.setResult(0);
      return answer;
    }
    return callSessionAdapter(std::move(answer), *slot, request, functionName, serverProcessId);
  }

  // An open session: built-ins first, everything else goes to its adapter.
  diag::normal("Find the loaded adapter", "");
  Session& s = *session(*slot);
  // Force release closes the session even in browser mode.
  if (tool::equalsNoCase(functionName, "QuillmarkForceRelease")) {
    diag::normal("Force release: ", "Active");
    releaseSession(slot);
    return answer;
  }
  if (isAnyOf(functionName, {"QuillmarkClose", "QuillmarkRelease"})) {
    // In browser mode, close and release leave the session open, so it outlives the page's close
    // call.
    if (s.browserMode == 0) {
      releaseSession(slot);
    } else {
      diag::normal("[Browser mode] Skip release process", "");
    }
    return answer;
  }
  // Channel value calls need an open session and answer with a fresh result map, not the one built
  // above.
  if (tool::equalsNoCase(functionName, "setQuillmarkValue")) return setChannelValue(request);
  if (tool::equalsNoCase(functionName, "getQuillmarkValue"))
    return getChannelValue(request, origin);
  // Echo on an open session reports the server, adapter and, when known, installer versions
  // without calling the adapter.
  if (isEcho) {
    diag::normal("Browser mode: ", "Active");
    answer.set("ServerVersion", build::kServerVersion);
    answer.set("LibVersion", s.adapterVersion.c_str());
    if (s.installerVersion) answer.set("InstallerVersion", s.installerVersion->c_str());
    answer.setResult(0);
    return answer;
  }
  return callSessionAdapter(std::move(answer), *slot, request, functionName, serverProcessId);
}

}  // namespace qm::session
