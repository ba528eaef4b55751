// The session host with real adapter library copies, the scripted component and real files in a
// private temporary root.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../fixtures/scripted_component/scripted_component.h"
#include "platform/process.h"
#include "session/request_processor.h"
#include "session/session_table.h"
#include "temp_root.h"
#include "util/tool.h"

namespace fs = std::filesystem;
using qm::json::JsonMap;
using namespace qm::session;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using Answer = std::map<std::string, std::string>;

// Origin passed by default with every request to processRequest.
constexpr char kOrigin[] = "https://www.example.com";
// PathID listed in the server's path table. The PathTable test shows that with it, the installed
// adapter loads whatever LibDir and ComName say.
constexpr char kTablePathId[] = "cbe8ff3eef8e47caa718006350511855";
// The version-check cases accept "1.6.5.12020" as a minimum against this, so the dotted form
// compares equal to this comma form.
constexpr char kAdapterVersion[] = "1,6,5,12020";

struct Root {
  // Private temporary root with the folders that setUp points the session code at through
  // environment variables.
  qm::support::TempRoot temp{"session", {"appdata", "tmp", "home", "run", "log"}};
  fs::path dir, shared, program, installed, script, record, fakeRecord, logDir;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// One root per process: logging is set up once per process, from the ini in TMPDIR.
void setUp(Root& r) {
  // Builds a program folder with the installed adapter, two test adapters (one loadable, one
  // without the entry point) and a text file named like a library. It also points the app-data,
  // temp, home, runtime, component, script and record settings into the temporary root. This must
  // happen before the session code first reads them.
  const fs::path bin = QUILLMARK_BIN_DIR;
  r.dir = r.temp.path();
  r.shared = r.dir / "appdata" / "KVLQuillmark";
  r.program = r.dir / "program";
  r.installed = r.program / "KVL" / "KVLZDGPKICryptATLAdapter.so";
  r.script = r.dir / "script";
  r.record = r.dir / "record";
  r.fakeRecord = r.dir / "fake-record";
  r.logDir = r.dir / "log";
  fs::create_directories(r.installed.parent_path());
  fs::copy_file(bin / "KVL" / "KVLZDGPKICryptATLAdapter.so", r.installed);
  fs::create_directories(r.program / "fake");
  for (const char* name : {"KVLFakeAdapter.so", "KVLNoEntryAdapter.so"}) {
    fs::copy_file(bin / ".." / "tests" / "adapters" / name, r.program / "fake" / name);
  }
  // Not a shared library, so loading it fails; the PathTable test expects that failure.
  writeFile(r.program / "fake" / "KVLBroken.so", "not a library");
  r.temp.writeLogSettings("tmp", "log/session.log");
  r.temp.setFolder("QUILLMARK_COMMON_APPDATA", "appdata");
  r.temp.setFolder("TMPDIR", "tmp");
  r.temp.setFolder("HOME", "home");
  r.temp.setFolder("XDG_RUNTIME_DIR", "run");
  r.temp.setEnv("QUILLMARK_COMPONENT_DIR", (bin / qm::test::kComponentDirFromBin).string());
  r.temp.setEnv(qm::test::kScriptVariable, r.script.string());
  r.temp.setEnv(qm::test::kRecordVariable, r.record.string());
  r.temp.setEnv("QUILLMARK_FAKE_ADAPTER_RECORD", r.fakeRecord.string());
}

// Builds the shared root only once, on first use; static initialisation runs the comma expression
// once, even if several threads call this. Every test shares this root, so the fixture clears the
// records and script itself.
const Root& root() {
  static Root r;
  static const bool ready = (setUp(r), true);
  (void)ready;
  return r;
}

// Escapes only '"' and '\', so a"b becomes "a\"b"; control characters pass through unchanged,
// which the test data never contains.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// For example, {{"a","1"},{"b","2"}} gives {"a":"1","b":"2"}, and no fields give {}. A comma is
// added only once text holds more than the opening brace.
std::string jsonOf(const Fields& fields) {
  std::string text = "{";
  for (const auto& [key, value] : fields) {
    if (text.size() > 1) text += ",";
    text += quoted(key) + ":" + quoted(value);
  }
  return text + "}";
}

// Null values become "<null>" so answers compare as plain strings. If a key appears twice, the
// last value wins.
Answer answerOf(const JsonMap& map) {
  Answer answer;
  for (int i = 0; i < map.count(); ++i) {
    const QuillmarkJsonEntry& entry = map.get()->entries[i];
    answer[entry.key] = entry.value ? entry.value : "<null>";
  }
  return answer;
}

// A request that fails to parse or yields no answer is recorded as a failure but still returns the
// converted, possibly empty, answer.
Answer call(const Fields& fields, const char* origin = kOrigin) {
  JsonMap request = JsonMap::parse(jsonOf(fields).c_str());
  EXPECT_TRUE(request);
  JsonMap answer = processRequest(request.get(), origin, qm::platform::currentProcessId());
  EXPECT_TRUE(answer);
  return answerOf(answer);
}

Fields openFields(const std::string& function, Fields extra = {}) {
  // The minimum server version is set to the server's own version, which the version cases show is
  // accepted; extra pairs come after these three.
  Fields fields = {
      {"FunctionName", function}, {"PathID", kTablePathId}, {"minServerVersion", "1.0.23.0510"}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  return fields;
}

// Opens a session with the table's adapter and returns its id.
std::string open(const std::string& function = "GPKI_GetSerialNumber", Fields extra = {},
                 const char* origin = kOrigin) {
  // Opening with the fake adapter would fail here, since only the table's adapter reports this
  // version.
  Answer answer = call(openFields(function, std::move(extra)), origin);
  EXPECT_EQ(answer["LibVersion"], kAdapterVersion);
  return answer["SessionID"];
}

// Every adapter file below the session area.
std::vector<fs::path> copies() {
  // The session area lies under the runtime folder ("run"), so every .so file found below it is a
  // session copy or a leftover one.
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(root().dir / "run")) {
    if (entry.path().extension() == ".so") found.push_back(entry.path());
  }
  return found;
}

// Directory order is unspecified, so tests only search this text, never compare it line by line.
std::string log() {
  std::string text;
  for (const auto& entry : fs::directory_iterator(root().logDir)) text += readFile(entry.path());
  return text;
}

int openSlots() {
  int open = 0;
  // A slot counts as open when session() returns non-null for it.
  for (int slot = 0; slot < kSessionSlots; ++slot) open += session(slot) != nullptr;
  return open;
}

class SessionHost : public ::testing::Test {
 protected:
  // Each test starts with an empty script, no component or fake-adapter records, no forced fake
  // version and a freshly initialised table. The error_code overload of remove keeps a missing
  // file from throwing.
  void SetUp() override {
    const Root& r = root();
    setScript("");
    std::error_code ec;
    fs::remove(r.record, ec);
    fs::remove(r.fakeRecord, ec);
    ::unsetenv("QUILLMARK_FAKE_ADAPTER_VERSION");
    ASSERT_TRUE(initialiseSessionTable(r.shared.string(), r.program.string()));
  }
  // Releasing everything here means the next test always starts with no open slots.
  void TearDown() override { releaseAllSessions(); }

  static void setScript(const std::string& text) { writeFile(root().script, text); }
};

TEST_F(SessionHost, InitialisationBuildsTheSessionAreaAndTheVersionMarker) {
  // Initialisation writes the version marker and creates every session folder; here slot 7's
  // folder is expected under run/KVLQuillmark/Tempfile.
  EXPECT_EQ(readFile(root().shared / "KVLQuillmarkMainVersion"), "Quillmark version=1.0.23.0510");
  for (int slot : {0, 31}) EXPECT_TRUE(fs::is_directory(sessionFolder(slot)));
  EXPECT_EQ(sessionFolder(7),
            (root().dir / "run" / "KVLQuillmark" / "Tempfile" / "Session_7").string());
  EXPECT_EQ(openSlots(), 0);
}

TEST_F(SessionHost, FirstRequestOpensASessionAndLaterOnesFindItInsideTheirId) {
  Answer first = call(openFields("GPKI_GetSerialNumber"));
  const std::string id = first["SessionID"];
  // Ids are eight digits or capital letters followed by "_SID".
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-Z]{8}_SID"))) << id;
  EXPECT_EQ(first, (Answer{{"SessionID", id},
                           {"ServerVersion", "1.0.23.0510"},
                           {"LibVersion", kAdapterVersion},
                           {"result", "GPKI_GetSerialNumber"}}));
  const fs::path copy = fs::path(sessionFolder(0)) / "KVLZDGPKICryptATLAdapter.so";
  ASSERT_NE(session(0), nullptr);
  EXPECT_EQ(session(0)->adapter.path(), copy.string());
  EXPECT_TRUE(fs::exists(copy));

  // An id wrapped in other text still finds the session, because lookup searches for the id inside
  // the text it is given.
  EXPECT_EQ(call({{"SessionId", "xx" + id + "yy"},
                  {"FunctionName", "CAPICertGetSubject"},
                  {"strCert", "c"},
                  {"iFlags", "0"}}),
            (Answer{{"result", "CAPICertGetSubject"}}));

  EXPECT_EQ(call({{"SessionId", id}, {"FunctionName", "QuillmarkClose"}}), Answer{});
  EXPECT_FALSE(findSession(id));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(root().installed));
}

// An unknown id that matches the id pattern is adopted into slot 0 without a new id being
// returned. Any other text gets a fresh id and is itself never found.
TEST_F(SessionHost, UnknownIdIsTakenOverOnlyWhenShapedLikeAnId) {
  // A page whose session was evicted keeps its id.
  Answer kept = call(openFields("Echo", {{"SessionId", "ABCDEFGH_SID"}}));
  EXPECT_EQ(kept.count("SessionID"), 0u);
  EXPECT_EQ(findSession("ABCDEFGH_SID"), 0);
  // Any other text would match inside other pages' ids; it gets a fresh id instead.
  for (const char* foreign : {"_SID", "S", "abcdefgh_SID"}) {
    Answer fresh = call(openFields("Echo", {{"SessionId", foreign}}));
    EXPECT_TRUE(std::regex_match(fresh["SessionID"], std::regex("[0-9A-Z]{8}_SID"))) << foreign;
    EXPECT_EQ(findSession(foreign), std::nullopt) << foreign;
  }
  EXPECT_EQ(findSession("xxABCDEFGH_SIDyy"), 0);
}

// Close, force-release and release without a session answer with a session id only, open no slot
// and make no copy.
TEST_F(SessionHost, ClosingWithoutASessionOpensNothing) {
  for (const char* name : {"QuillmarkClose", "QuillmarkForceRelease", "QuillmarkRelease"}) {
    Answer answer = call({{"FunctionName", name}, {"PathID", kTablePathId}});
    EXPECT_EQ(answer.size(), 1u) << name;
    EXPECT_EQ(answer.count("SessionID"), 1u) << name;
  }
  EXPECT_EQ(openSlots(), 0);
  EXPECT_TRUE(copies().empty());
}

TEST_F(SessionHost, NullRequestOrOriginGivesNoAnswer) {
  JsonMap request = JsonMap::parse(jsonOf(openFields("GPKI_GetSerialNumber")).c_str());
  EXPECT_FALSE(processRequest(nullptr, kOrigin, 1));
  EXPECT_FALSE(processRequest(request.get(), nullptr, 1));
  EXPECT_EQ(openSlots(), 0);
}

// Makes every getrandom call of this process fail (a broken random source).
bool breakRandomSource() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // The instruction count is four.
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A random source that keeps failing gives the page an error answer after a few draws; it once
// made every id the same and the next page's request looped for ever under the request lock.
TEST_F(SessionHost, FailingRandomSourceGivesAnErrorAnswer) {
  // Runs in the EXPECT_EXIT child. Exit codes 3, 4 and 5 tell which step failed, and std::_Exit
  // skips atexit handlers and static destructors. The second page covers the hang the comment
  // above describes.
  auto openTwoPages = [] {
    if (!breakRandomSource()) std::_Exit(3);
    for (int page = 0; page < 2; ++page) {
      if (call(openFields("GPKI_GetSerialNumber")) != Answer{{"result", "61001"}}) std::_Exit(4);
    }
    std::_Exit(openSlots() == 0 ? 0 : 5);
  };
  EXPECT_EXIT(openTwoPages(), ::testing::ExitedWithCode(0), "");
}

TEST(SessionNames, SanitiserDropsPathCharactersAndABareParentFolder) {
  // The cases show that < > : " / | ? * ; & $ and backslash are dropped, a bare ".." becomes
  // empty, and "..." or a leading ".." before other text is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"..\\KVL", "..KVL"},
      {"..", ""},
      {"...", "..."},
      {"K<V>L", "KVL"},
      {"a:b\"c/d|e?f*g;h&i$j", "abcdefghij"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(sanitiseName(name), expected) << name;
}

TEST_F(SessionHost, PathTableDecidesWhichLibraryMayLoad) {
  struct Case {
    Fields fields;
    std::string result;      // expected failure result; empty: the session opens
    std::string libVersion;  // of the opened session
  };
  const std::string table = "KVLZDGPKICryptATLAdapter";
  // Without PathID, only a LibDir and ComName naming the table entry open a session, in any letter
  // case. The table PathID overrides both fields. Any other PathID loads the named library after
  // sanitising: "K<V>L" becomes KVL and loads, ".." becomes empty and is refused, and "../KVL"
  // becomes "..KVL" and fails to load. Every case must leave no open slot and no copy.
  const Case cases[] = {
      {{}, "61009", ""},
      {{{"LibDir", "KVL"}, {"ComName", table}}, "", kAdapterVersion},
      {{{"LibDir", "kvl"}, {"ComName", "kvlzdgpkicryptatladapter"}}, "", kAdapterVersion},
      {{{"LibDir", "fake"}, {"ComName", "KVLFakeAdapter"}}, "61009", ""},
      {{{"PathID", kTablePathId}, {"LibDir", "x"}, {"ComName", "y"}}, "", kAdapterVersion},
      {{{"PathID", "other"}, {"LibDir", "fake"}, {"ComName", "KVLFakeAdapter"}}, "", "2.0.0.0"},
      {{{"PathID", "other"}, {"LibDir", "K<V>L"}, {"ComName", table}}, "", kAdapterVersion},
      {{{"PathID", "other"}, {"LibDir", ".."}, {"ComName", table}}, "61009", ""},
      {{{"PathID", "other"}, {"LibDir", "../KVL"}, {"ComName", table}}, "61902", ""},
      {{{"PathID", "other"}, {"LibDir", "fake"}, {"ComName", "KVLBroken"}}, "61902", ""},
      {{{"PathID", "other"}, {"LibDir", "fake"}, {"ComName", "KVLNoEntryAdapter"}}, "61906", ""},
  };
  for (const Case& c : cases) {
    Fields fields = {{"FunctionName", "Echo"}, {"minServerVersion", "1.0.23.0510"}};
    fields.insert(fields.end(), c.fields.begin(), c.fields.end());
    // The request text serves as the failure message, so a failing case names itself.
    const std::string name = jsonOf(fields);
    Answer answer = call(fields);
    if (c.result.empty()) {
      EXPECT_EQ(answer["result"], "0") << name;
      EXPECT_EQ(answer["LibVersion"], c.libVersion) << name;
      // Force-releases the session so the next case starts with every slot free.
      call({{"SessionId", answer["SessionID"]}, {"FunctionName", "QuillmarkForceRelease"}});
    } else {
      EXPECT_EQ(answer, (Answer{{"result", c.result}})) << name;
    }
    EXPECT_EQ(openSlots(), 0) << name;
    EXPECT_TRUE(copies().empty()) << name;
  }
}

TEST_F(SessionHost, VersionChecksDecideWhetherTheSessionOpens) {
  struct Case {
    std::optional<std::string> minServer, minLib;
    std::string result;  // empty: opens
  };
  // A missing minServerVersion, a higher one, or a shorter one like "1.0" is refused; equal or
  // lower opens. A minLibVersion that is higher or has only three parts, like "1.6.5", is refused
  // with a different code. An empty one is accepted.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "61203"},
      {"1.0.23.0510", std::nullopt, ""},
      {"1.0.22.9999", "1.6.5.12020", ""},
      {"1.0.23.0511", "", "61203"},
      {"1.0", "", "61203"},
      {"1.0.23.0510", "1.6.5.12021", "61204"},
      {"1.0.23.0510", "1.6.5", "61204"},
  };
  for (const Case& c : cases) {
    Fields fields = {{"FunctionName", "Echo"}, {"PathID", kTablePathId}};
    if (c.minServer) fields.emplace_back("minServerVersion", *c.minServer);
    if (c.minLib) fields.emplace_back("minLibVersion", *c.minLib);
    const std::string name = jsonOf(fields);
    Answer answer = call(fields);
    if (c.result.empty()) {
      EXPECT_EQ(answer["result"], "0") << name;
      call({{"SessionId", answer["SessionID"]}, {"FunctionName", "QuillmarkForceRelease"}});
    } else {
      EXPECT_EQ(answer, (Answer{{"result", c.result}})) << name;
    }
    EXPECT_EQ(openSlots(), 0) << name;
    EXPECT_TRUE(copies().empty()) << name;
  }
}

TEST_F(SessionHost, AdapterFailuresDuringTheHandshakeFreeTheSlot) {
  struct Case {
    const char* script;
    std::optional<std::string> fakeVersion;  // set: the string-only adapter answers this
    bool keepsSessionId;                     // the answer is left as it was
    std::string result;
  };
  // A component whose creation fails, a fake adapter answering the handshake with an error code,
  // and one answering with an empty version each free the slot and delete the copy. Only the last
  // leaves the answer holding just a session id.
  const Case cases[] = {
      {"create fail\n", std::nullopt, false, "61905"},
      {"", "61011", false, "61011"},
      {"", "", true, ""},
  };
  for (const Case& c : cases) {
    setScript(c.script);
    Fields fields = openFields("GPKI_GetSerialNumber");
    if (c.fakeVersion) {
      ::setenv("QUILLMARK_FAKE_ADAPTER_VERSION", c.fakeVersion->c_str(), 1);
      fields = openFields("Any",
                          {{"PathID", "other"}, {"LibDir", "fake"}, {"ComName", "KVLFakeAdapter"}});
    }
    Answer answer = call(fields);
    if (c.keepsSessionId) {
      EXPECT_EQ(answer.size(), 1u);
      EXPECT_EQ(answer.count("SessionID"), 1u);
    } else {
      EXPECT_EQ(answer, (Answer{{"result", c.result}}));
    }
    EXPECT_EQ(openSlots(), 0);
    EXPECT_TRUE(copies().empty());
  }
}

TEST_F(SessionHost, StringEntryPointGetsTheRequestTextAndTheHandshakeAsJson) {
  const Fields fields = openFields(
      "Anything",
      {{"PathID", "other"}, {"LibDir", "fake"}, {"ComName", "KVLFakeAdapter"}, {"note", "a\"b"}});
  Answer answer = call(fields);
  EXPECT_EQ(answer["result"], jsonOf(fields));
  EXPECT_EQ(answer["LibVersion"], "2.0.0.0");
  call({{"SessionId", answer["SessionID"]}, {"FunctionName", "QuillmarkRelease"}});

  const auto lines = qm::test::readRecord(root().fakeRecord.string());
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& [line, pieces] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {lines[0],
            {"\"functionname\":\"Quillmark_Unlock\"", "\"url\":\"https://www.example.com\"",
             "\"QuillmarkFunctionIndex\":\"-2\"", "\"AdapterJsonKeyCheck\":\"true\""}},
           {lines[1], {"\"functionname\":\"Quillmark_GetVersion\"", "\"-1\""}},
           {lines[3], {"\"functionname\":\"Quillmark_Release\"", "\"-3\""}}}) {
    for (const std::string& piece : pieces) EXPECT_NE(line.find(piece), std::string::npos) << line;
  }
}

TEST_F(SessionHost, EchoAnswersVersionsAndBrowserModeSkipsClosing) {
  // The installer version is read from a file named after InstallerName without its ".exe", placed
  // in the shared folder.
  writeFile(root().shared / "FooSetupVersion.txt", "3.1.4");
  Answer opened =
      call(openFields("echo", {{"QuillmarkMode", "true"}, {"InstallerName", "FooSetup.exe"}}));
  const std::string id = opened["SessionID"];
  const Answer versions = {{"ServerVersion", "1.0.23.0510"},
                           {"LibVersion", kAdapterVersion},
                           {"InstallerVersion", "3.1.4"},
                           {"result", "0"}};
  Answer expected = versions;
  expected["SessionID"] = id;
  EXPECT_EQ(opened, expected);
  for (const std::string& line : qm::test::readRecord(root().record.string())) {
    // rfind with position 0 tests for a prefix, so any "call " line means echo reached the
    // component.
    EXPECT_NE(line.rfind("call ", 0), 0u) << "echo reached the component: " << line;
  }

  // In browser mode both close and release leave the session open; the following QuillmarkEcho
  // answers the versions without a session id.
  for (const char* name : {"QuillmarkClose", "QuillmarkRelease"}) {
    EXPECT_EQ(call({{"SessionId", id}, {"FunctionName", name}}), Answer{});
  }
  EXPECT_TRUE(findSession(id));
  EXPECT_EQ(call({{"SessionId", id}, {"FunctionName", "QuillmarkEcho"}}), versions);
  EXPECT_EQ(call({{"SessionId", id}, {"FunctionName", "QuillmarkForceRelease"}}), Answer{});
  EXPECT_FALSE(findSession(id));

  // Without browser mode a close ends the session.
  const std::string plain = call(openFields("Echo", {{"QuillmarkMode", "0"}}))["SessionID"];
  EXPECT_EQ(call({{"SessionId", plain}, {"FunctionName", "QuillmarkClose"}}), Answer{});
  EXPECT_FALSE(findSession(plain));
  EXPECT_TRUE(copies().empty());
}

// With every slot full, the first session is evicted even though it was just used. The newcomer
// takes slot 0, and its creation stamp is then newer than slot 31's. The number of copies stays at
// the slot count.
TEST_F(SessionHost, ThirtyThirdSessionEvictsTheOldestAndReusesItsSlot) {
  std::vector<std::string> ids;
  for (int i = 0; i < kSessionSlots; ++i) ids.push_back(open());
  ASSERT_EQ(openSlots(), kSessionSlots);
  ASSERT_EQ(copies().size(), static_cast<std::size_t>(kSessionSlots));
  // Use does not matter, only age: the first session is the one to go.
  EXPECT_EQ(call({{"SessionId", ids[0]}, {"FunctionName", "GPKI_GetSerialNumber"}})["result"],
            "GPKI_GetSerialNumber");

  const std::string newest = open();
  EXPECT_FALSE(findSession(ids[0]));
  EXPECT_EQ(findSession(newest), 0);
  EXPECT_EQ(findSession(ids[1]), 1);
  EXPECT_GT(creationStamp(0), creationStamp(31));
  EXPECT_EQ(session(0)->adapter.path(),
            (fs::path(sessionFolder(0)) / "KVLZDGPKICryptATLAdapter.so").string());
  EXPECT_EQ(copies().size(), static_cast<std::size_t>(kSessionSlots));
}

// A file already at slot 0's copy path is neither overwritten nor deleted by a close, but
// releaseAllSessions removes it together with the session area.
TEST_F(SessionHost, StaleCopyIsNotOverwrittenAndTheInstalledFileRuns) {
  const fs::path stale = fs::path(sessionFolder(0)) / "KVLZDGPKICryptATLAdapter.so";
  writeFile(stale, "stale");
  const std::string id = open();
  ASSERT_NE(session(0), nullptr);
  EXPECT_EQ(session(0)->adapter.path(), root().installed.string());
  EXPECT_EQ(call({{"SessionId", id}, {"FunctionName", "QuillmarkClose"}}), Answer{});
  EXPECT_TRUE(fs::exists(root().installed));
  EXPECT_EQ(readFile(stale), "stale");

  releaseAllSessions();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(root().installed));
}

// With slot 0's and slot 1's copies both blocked, a second page would also fall back to the
// installed file. That file is already held by session 0, so the open fails with a load error and
// the reason is logged.
TEST_F(SessionHost, InstalledFileServesOnlyOnePageAtATime) {
  // Copies blocked for two slots: both pages would end up on the one instance of the installed
  // file and share its component state.
  for (int slot : {0, 1})
    writeFile(fs::path(sessionFolder(slot)) / "KVLZDGPKICryptATLAdapter.so", "x");
  const std::string first = open();
  ASSERT_NE(session(0), nullptr);
  ASSERT_EQ(session(0)->adapter.path(), root().installed.string());

  EXPECT_EQ(call(openFields("GPKI_GetSerialNumber")), (Answer{{"result", "61902"}}));
  EXPECT_EQ(openSlots(), 1);
  EXPECT_NE(log().find("Adapter load error reason: Installed adapter in use by session index 0"),
            std::string::npos);
  // The first page is untouched and goes on working.
  EXPECT_EQ(call({{"SessionId", first}, {"FunctionName", "GPKI_GetSerialNumber"}})["result"],
            "GPKI_GetSerialNumber");

  // Once it has gone, the installed file serves the next page.
  EXPECT_EQ(call({{"SessionId", first}, {"FunctionName", "QuillmarkClose"}}), Answer{});
  const std::string next = open();
  EXPECT_FALSE(next.empty());
  // The new page's slot is looked up by its id rather than assumed, and it must run the installed
  // file again.
  EXPECT_EQ(session(*findSession(next))->adapter.path(), root().installed.string());
}

TEST_F(SessionHost, ChannelValuesTravelBetweenSessionsOfAllowedOrigins) {
  // The writer uses the default origin; the reader is opened from app.example.com.
  const std::string writer = open();
  const std::string reader = open("GPKI_GetSerialNumber", {}, "https://app.example.com");
  auto request = [](const std::string& id, const char* function, Fields extra) {
    Fields fields = {{"SessionId", id}, {"FunctionName", function}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return fields;
  };
  EXPECT_EQ(call(request(writer, "setQuillmarkValue",
                         {{"channel", "Ch"},
                          {"domain_list", ".example.com"},
                          {"value", "s3cret"},
                          {"timeout", "0"}})),
            (Answer{{"result", "0"}}));

  struct Case {
    Fields fields;
    const char* origin;
    const char* result;
  };
  // Reading "ch" matches the stored "Ch" from an allowed origin. A foreign origin or another
  // channel reads empty, and a request without a channel gets the error result.
  const Case cases[] = {
      {{{"channel", "ch"}}, "https://app.example.com", "s3cret"},
      {{{"channel", "ch"}}, "https://evil.test", ""},
      {{{"channel", "other"}}, "https://app.example.com", ""},
      {{}, "https://app.example.com", "61005"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(request(reader, "getQuillmarkValue", c.fields), c.origin),
              (Answer{{"result", c.result}}))
        << jsonOf(c.fields) << " from " << c.origin;
  }
  // A store without value and timeout fields is refused with the same error result.
  EXPECT_EQ(call(request(writer, "setQuillmarkValue", {{"channel", "Ch"}, {"domain_list", "x"}})),
            (Answer{{"result", "61005"}}));
}

TEST_F(SessionHost, ComponentResultLineHonoursHideResult) {
  // Only log text written after this point is searched, since the log is shared with earlier
  // tests.
  const std::size_t logged = log().size();
  Answer hidden = call(openFields("GPKI_GetSerialNumber", {{"hide_result", "TRUE"}}));
  EXPECT_EQ(hidden["result"], "GPKI_GetSerialNumber");

  // The script makes the component answer with this text; the answer shows %0A arriving as a line
  // break.
  setScript("GPKI_GetSerialNumber text first%0Asecond\n");
  Answer shown = call(openFields("GPKI_GetSerialNumber"));
  EXPECT_EQ(shown["result"], "first\nsecond");

  const std::string text = log().substr(logged);
  // With hide_result, the result line shows 20 asterisks instead of the value. A multi-line result
  // starts on the line after the label.
  EXPECT_NE(text.find(" Component result: " + std::string(20, '*') + "\n"), std::string::npos);
  EXPECT_EQ(text.find(" Component result: GPKI_GetSerialNumber"), std::string::npos);
  EXPECT_NE(text.find(" Component result:\nfirst\nsecond\n"), std::string::npos);
}

TEST_F(SessionHost, ReleaseAllSessionsReleasesEveryAdapterAndDeletesEveryCopy) {
  for (int i = 0; i < 3; ++i) open();
  // Leftover files in the session area and in slot 5's folder, made by no session, must also
  // disappear.
  writeFile(fs::path(sessionFolder(5)).parent_path() / "Leftover.so", "x");
  writeFile(fs::path(sessionFolder(5)) / "Leftover.so", "x");
  releaseAllSessions();

  EXPECT_EQ(openSlots(), 0);
  EXPECT_TRUE(copies().empty());
  // The session folders go with the sessions, and the area emptied by them: an ended server
  // leaves nothing behind.
  EXPECT_FALSE(fs::exists(fs::path(sessionFolder(5)).parent_path()));
  EXPECT_TRUE(fs::exists(root().installed));
  int created = 0, released = 0;
  // The component record must show exactly one create and one release for each of the three
  // sessions.
  for (const std::string& line : qm::test::readRecord(root().record.string())) {
    created += line.rfind("create ", 0) == 0;
    released += line.rfind("release ", 0) == 0;
  }
  EXPECT_EQ(created, 3);
  EXPECT_EQ(released, 3);
}

}  // namespace
