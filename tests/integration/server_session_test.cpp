// Sessions through the real server over HTTPS: opening, adapter calls, browser mode, eviction,
// stale copies, channel values, concurrent pages on different listeners, and the final release.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../fixtures/scripted_component/scripted_component.h"
#include "server_harness.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// File name of the adapter as it sits in the program's KVL folder and as its per-session copy is
// named; tests check both places to tell the copy apart from the installed file.
const std::string kAdapterFile = "KVLZDGPKICryptATLAdapter.so";

// Tests check that this file still exists after a close or release, to show that only the
// session's copy is deleted.
std::string installedAdapter() {
  return binDir() + "/KVL/" + kAdapterFile;
}

// Counts the lines that start with the prefix. For example, {"call a", "create b", "call c"} with
// "call " gives 2. Tests use it to check how often the scripted component was created, called or
// released.
std::size_t countRecord(const std::vector<std::string>& record, std::string_view prefix) {
  std::size_t count = 0;
  for (const std::string& line : record) count += line.starts_with(prefix) ? 1 : 0;
  return count;
}

// Each test gets a fresh temporary root, a server started on it and one client page. Members are
// built in declaration order, so the server is only constructed after the root it runs in.
class SessionTest : public ::testing::Test {
 protected:
  // A server that never starts serving stops the test here, before its body runs, and prints the
  // server log.
  void SetUp() override { ASSERT_TRUE(server.waitServing()) << server.logText(); }

  // Opens a session and returns its id.
  std::string open(HttpsClient& page, int port = kPorts[0]) {
    // A failed open is only recorded, not fatal, and the caller still gets whatever the answer
    // holds under SessionID.
    HttpResponse response = page.open(port);
    EXPECT_EQ(response.result(), "0") << response.body;
    return response.value("SessionID");
  }

  // Builds the body from SessionId and FunctionName, then splices each extra pair in by turning
  // the closing brace into a comma and appending "key":"value"}. The Origin header defaults to the
  // page origin, so channel tests can pose as another site by passing a different origin.
  HttpResponse call(HttpsClient& page, const std::string& id, const std::string& function,
                    std::initializer_list<std::pair<std::string, std::string>> more = {},
                    int port = kPorts[0], std::string origin = kPageOrigin) {
    std::string json = jsonObject({{"SessionId", id}, {"FunctionName", function}});
    for (const auto& [key, value] : more) {
      // This is valid only because jsonObject already holds two fields and ends with '}'.
      json.back() = ',';
      json += "\"" + jsonEscape(key) + "\":\"" + jsonEscape(value) + "\"}";
    }
    return page.post(json, port, {"Origin: " + origin});
  }

  // Must stay above the server member, which is built from it.
  TempRoot root;
  ServerProcess server{root};
  HttpsClient page;
};

// The first session of a fresh server lands in slot 0. Its folder then holds the adapter copy, and
// closing deletes that copy but not the installed file.
TEST_F(SessionTest, SessionOpensCallsTheAdapterAndCloses) {
  HttpResponse opened = page.open();
  auto answer = opened.answer();
  ASSERT_TRUE(answer) << opened.body;
  EXPECT_EQ(answer->at("result"), "0");
  EXPECT_EQ(answer->at("ServerVersion"), kServerVersion);
  EXPECT_EQ(answer->at("LibVersion"), kAdapterVersion);
  std::string id = answer->at("SessionID");
  const std::string copy = root.sessionFolder(0) + "/" + kAdapterFile;
  EXPECT_TRUE(fs::exists(copy));

  EXPECT_EQ(call(page, id, "Quillmark_GetVersion").result(), kAdapterVersion);
  HttpResponse subject =
      call(page, id, "CAPICertGetSubject", {{"strCert", "MIIB"}, {"iFlags", "0"}});
  EXPECT_EQ(subject.result(), "CAPICertGetSubject");
  // Only the opening answer carries the session id; an adapter call answers with its result alone.
  EXPECT_FALSE(subject.answer()->contains("SessionID"));

  EXPECT_EQ(call(page, id, "QuillmarkClose").body, "{}");
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(installedAdapter()));

  // Paths outside the table are refused before anything is loaded.
  HttpResponse outside = page.post(jsonObject(
      {{"FunctionName", "QuillmarkEcho"}, {"LibDir", "KVL"}, {"ComName", "OtherAdapter"}}));
  // The refusal answer has the result field and nothing else.
  EXPECT_EQ(outside.result(), "61009");
  EXPECT_EQ(outside.answer()->size(), 1u);
}

// With QuillmarkMode set, a close is logged as skipped and the session stays usable. Only
// QuillmarkForceRelease ends it and deletes its copy.
TEST_F(SessionTest, BrowserModeKeepsTheSessionUntilForced) {
  HttpResponse opened = page.post(jsonObject({{"FunctionName", "QuillmarkEcho"},
                                              {"PathID", kPathId},
                                              {"minServerVersion", kServerVersion},
                                              {"QuillmarkMode", "true"}}));
  ASSERT_EQ(opened.result(), "0");
  std::string id = opened.value("SessionID");
  EXPECT_EQ(call(page, id, "QuillmarkClose").body, "{}");
  EXPECT_TRUE(server.logHas("[Normal] [Browser mode] Skip release process"));
  HttpResponse echo = call(page, id, "Echo");
  EXPECT_EQ(echo.result(), "0");
  EXPECT_EQ(echo.value("LibVersion"), kAdapterVersion);
  EXPECT_EQ(echo.value("SessionID"), "<none>");

  EXPECT_EQ(call(page, id, "QuillmarkForceRelease").body, "{}");
  EXPECT_TRUE(server.logHas("[Normal] Release Session id: " + id));
  EXPECT_FALSE(fs::exists(root.sessionFolder(0) + "/" + kAdapterFile));
}

// 33 opens fill the 32 slots and one more. Exactly one release follows, of the first id, and slot
// 0 is logged twice: once for the first session and once for the newcomer that reuses it.
TEST_F(SessionTest, ThirtyThirdSessionEvictsTheOldest) {
  std::vector<std::string> ids;
  for (int i = 0; i < 33; ++i) ids.push_back(open(page));
  EXPECT_TRUE(server.logHas("[Warning] Quillmark slot is full, release the oldest one"));
  EXPECT_TRUE(server.logHas("[Normal] Release Session id: " + ids[0]));
  EXPECT_EQ(server.logCount("[Normal] Release Session id: "), 1u);
  EXPECT_EQ(server.logCount("[Normal] Session index: 0"), 2u);
  // The survivors still answer on their own sessions.
  for (int i : {1, 16, 32}) {
    EXPECT_EQ(call(page, ids[i], "Quillmark_GetVersion").result(), kAdapterVersion) << i;
  }
  // The count is still one after the survivors were called, so calling a session does not cause
  // another eviction.
  EXPECT_EQ(server.logCount("[Normal] Release Session id: "), 1u);
}

// A file already in slot 0's folder makes the copy fail. The server then runs the installed file,
// and a close leaves both that file and the file it did not copy in place.
TEST_F(SessionTest, StaleCopyLeavesTheInstalledFileRunning) {
  const std::string stale = root.sessionFolder(0) + "/" + kAdapterFile;
  std::ofstream(stale) << "left by a crashed run";
  std::string id = open(page);
  EXPECT_TRUE(server.logHas("[Warning] Copy adapter state: Fail"));
  EXPECT_TRUE(server.logHas("[Normal] Origin adapter: Active"));
  EXPECT_EQ(call(page, id, "Quillmark_GetVersion").result(), kAdapterVersion);
  EXPECT_EQ(call(page, id, "QuillmarkClose").body, "{}");
  EXPECT_TRUE(fs::exists(installedAdapter()));
  EXPECT_TRUE(fs::exists(stale));
}

// One page stores a value under "Basket" for ".example"; another page, in its own session, reads
// it as "BASKET". The expectations show that channel names match regardless of case and that
// origins under .example match with or without a port.
TEST_F(SessionTest, ChannelValuesReachOnlyAllowedOrigins) {
  std::string writer = open(page);
  EXPECT_EQ(call(page, writer, "setQuillmarkValue",
                 {{"channel", "Basket"},
                  {"domain_list", ".example"},
                  {"timeout", "5"},
                  {"value", "three apples"}})
                .body,
            R"({"result": "MA=="})");

  HttpsClient otherPage;
  std::string reader = open(otherPage);
  struct Case {
    std::string origin;
    std::string expected;
  } cases[] = {
      {"https://shop.example:8443", "three apples"},
      {"https://shop.example", "three apples"},
      {"https://shop.test", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        call(otherPage, reader, "getQuillmarkValue", {{"channel", "BASKET"}}, kPorts[0], c.origin)
            .result(),
        c.expected)
        << c.origin;
  }
  // A read without a channel field gets this error result instead of an empty value.
  EXPECT_EQ(call(otherPage, reader, "getQuillmarkValue", {}).result(), "61005");
}

// Six threads, each with its own client, session and channel, run 25 rounds of store, read back
// and adapter call. A round counts only if all three answers are right, so an answer crossing to
// another page shows up as a mismatch.
TEST_F(SessionTest, ConcurrentPagesOnDifferentListenersGetTheirOwnAnswers) {
  constexpr int kPages = 6;
  constexpr int kRounds = 25;
  std::atomic<int> mismatches{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> pages;
  for (int p = 0; p < kPages; ++p) {
    pages.emplace_back([&, p] {
      HttpsClient client;
      HttpRequest request;
      // Pages 1, 3 and 5 use the IPv6 listener; pages 0, 2 and 4 use IPv4.
      request.ipv6 = p % 2 == 1;  // both listeners of the server's port
      request.headers = {std::string("Origin: ") + kPageOrigin};
      request.body = formBody(jsonObject({{"FunctionName", "QuillmarkEcho"},
                                          {"PathID", kPathId},
                                          {"minServerVersion", kServerVersion}}));
      std::string id = client.send(request).value("SessionID");
      // A filler makes each body arrive in several pieces, interleaved across listeners.
      std::string filler(20'000 + 1'000 * p, static_cast<char>('a' + p));
      for (int round = 0; round < kRounds; ++round) {
        // Each value is unique per page and round, for example "page2-round7", so reading another
        // page's value cannot pass the check.
        std::string channel = "page" + std::to_string(p);
        std::string value = channel + "-round" + std::to_string(round);
        request.body = formBody(jsonObject({{"SessionId", id},
                                            {"FunctionName", "setQuillmarkValue"},
                                            {"channel", channel},
                                            {"domain_list", ".example"},
                                            {"value", value},
                                            {"filler", filler}}));
        bool stored = client.send(request).result() == "0";
        request.body = formBody(jsonObject({{"SessionId", id},
                                            {"FunctionName", "getQuillmarkValue"},
                                            {"channel", channel},
                                            {"filler", filler}}));
        HttpResponse read = client.send(request);
        request.body = formBody(jsonObject({{"SessionId", id},
                                            {"FunctionName", "CAPICertGetSubject"},
                                            {"strCert", value},
                                            {"iFlags", "0"}}));
        HttpResponse adapter = client.send(request);
        if (!stored || read.result() != value || adapter.result() != "CAPICertGetSubject") {
          ++mismatches;
        } else {
          ++answered;
        }
      }
    });
  }
  for (std::thread& thread : pages) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(answered.load(), kPages * kRounds);
  // Only the adapter call reaches the component, so the record must hold exactly one "call " line
  // per round: 150 in all.
  std::vector<std::string> record = readRecord(root.recordFile());
  EXPECT_EQ(countRecord(record, "call "), static_cast<std::size_t>(kPages * kRounds));

  // One request at a time: no completion step starts before the one in progress has logged its
  // closing rule, whichever listener thread runs it.
  std::string inside;
  int interleaved = 0;
  // Tracks the thread field of the log line that opened the current "Release Mode" block and
  // clears it at that thread's closing rule. If a second block starts while one is still open, it
  // counts as interleaved: start on T1, then start on T2, gives 1.
  for (const std::string& line : server.logLines()) {
    std::size_t tag = line.find("] [");
    // The same fixed-width field is cut from every line, so equal fields mean the same listener
    // thread; a line without the "] [" tag yields an empty field.
    std::string thread = tag == std::string::npos ? "" : line.substr(tag + 9, 5);
    if (line.find("[Normal] Release Mode") != std::string::npos) {
      interleaved += inside.empty() ? 0 : 1;
      inside = thread;
    } else if (thread == inside && line.ends_with("=======================")) {
      inside.clear();
    }
  }
  EXPECT_EQ(interleaved, 0);
}

// Three sessions fill slots 0 to 2. Stopping the server must exit with 0, release each session
// once, remove the whole session area and leave three create and three release lines in the
// component record.
TEST_F(SessionTest, StopSignalReleasesEverySessionAndDeletesEveryCopy) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(open(page));
  for (int slot = 0; slot < 3; ++slot) {
    EXPECT_TRUE(fs::exists(root.sessionFolder(slot) + "/" + kAdapterFile));
  }
  EXPECT_EQ(server.stop(), 0);
  EXPECT_TRUE(server.logHas("[Normal] [QuillmarkFinal] Start release all adapters"));
  EXPECT_EQ(server.logCount("[Normal] Release session index: "), 3u);
  for (const std::string& id : ids) {
    EXPECT_TRUE(server.logHas("[Normal] Release Session id: " + id));
  }
  // The session folders go with their copies: nothing is left in the session area.
  EXPECT_FALSE(fs::exists(root.sessionArea())) << "left behind: " << root.sessionArea();
  std::vector<std::string> record = readRecord(root.recordFile());
  EXPECT_EQ(countRecord(record, "create "), 3u);
  EXPECT_EQ(countRecord(record, "release "), 3u);
}

}  // namespace
}  // namespace qm::test
