// The server program's life: start-up and its log, the listeners, a busy port, a second server,
// the stop signal and the run-time logging switch.
#include <gtest/gtest.h>

#include <microhttpd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/socket_address.h"
#include "server_harness.h"
#include "util/debug_mode.h"
#include "util/tool_system.h"

namespace qm::test {
namespace {

std::string closeRequest() {
  return jsonObject({{"FunctionName", "QuillmarkClose"}});
}

bool answers(HttpsClient& client, int port, bool ipv6) {
  HttpRequest request;
  request.port = port;
  request.ipv6 = ipv6;
  request.body = formBody(closeRequest());
  request.headers = {std::string("Origin: ") + kPageOrigin};
  return client.send(request).value("SessionID") != "<none>";
}

// Index of the first line from `from` on that contains the text; lines.size() when none does.
std::size_t findLine(const std::vector<std::string>& lines, std::string_view text,
                     std::size_t from) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return lines.size();
}

// One port, on both families: the others stay free for the other users logged in at once.
TEST(ServerLifecycleTest, StartsTwoListenersOnTheFirstPortWithItsStartLog) {
  struct Case {
    std::vector<std::string> arguments;
    bool crashNotice;
  } cases[] = {{{"0"}, false}, {{}, false}, {{"1"}, true}, {{"12"}, true}};
  for (const Case& c : cases) {
    std::string label = c.arguments.empty() ? "<none>" : c.arguments[0];
    TempRoot root;
    ServerProcess server(root, c.arguments);
    ASSERT_TRUE(server.waitServing()) << server.logText();
    HttpsClient client;
    EXPECT_TRUE(answers(client, kPorts[0], false));
    EXPECT_TRUE(answers(client, kPorts[0], true));
    for (int port : {kPorts[1], kPorts[2]}) {
      EXPECT_FALSE(tool::portInUse(port, false)) << port;
      EXPECT_FALSE(tool::portInUse(port, true)) << port;
    }
    EXPECT_EQ(server.stop(), 0);

    std::vector<std::string> lines = server.logLines();
    std::vector<std::string> expected = {
        "*************************************Quillmark*********************************",
        "[Normal] Execute setting: KVL",
        "[Normal] Compile time: ",
        "[Normal] Git time: ",
        "[Normal] Environment: Linux 64 bit",
        "[Normal] CopyPath: " + root.sharedData(),
        "[Normal] Execute path: ",
        "[Normal] Support port: 56454 56554 56654",
        "[Normal] Quillmark Version: 1.0.23.0510",
    };
    for (std::string address : {"127.0.0.1:", "[::1]:"}) {
      expected.push_back("[Normal] Detect port 56454 state: Free");
      expected.push_back("[Normal] KVLQuillmark at " + address + "56454 launch state: Success");
    }
    expected.insert(
        expected.end(),
        {"[Normal] HTTPS Mode", "[Normal] KVLQuillmark initialization: Success",
         "[Error] Quillmark debugStatusUpdateEvent init failed. 2",
         "===============================================================================",
         "[Normal] [QuillmarkFinal] Start release all adapters",
         "[Normal] [QuillmarkFinal] Release adapters success",
         "[Normal] [QuillmarkFinal] Ready to suicide"});
    std::size_t at = 0;
    for (const std::string& text : expected) {
      at = findLine(lines, text, at);
      ASSERT_LT(at, lines.size()) << label << ": missing or out of order: " << text << "\n"
                                  << server.logText();
    }
    EXPECT_EQ(server.logCount("debugStatusUpdateEvent init failed"), 1u);
    EXPECT_EQ(server.logCount("Detect port "), 2u) << label;
    EXPECT_EQ(server.logHas("[Warning] Detected Quillmark crash"), c.crashNotice) << label;
  }
}

// A program on 127.0.0.1 of the first port sends the server whole to the next port: its [::1]
// side would take this user's pages away from the program's own user. A program on [::1] alone
// leaves the port to the server on IPv4.
TEST(ServerLifecycleTest, BusyPortMovesTheServerOrLeavesItIpv4Only) {
  struct Case {
    bool squatIpv6;
    int port;       // where the server serves
    bool overIpv6;  // whether it serves there on [::1] too
    std::vector<std::string> launched;
  } cases[] = {
      {false, kPorts[1], true, {"127.0.0.1:56554", "[::1]:56554"}},
      {true, kPorts[0], false, {"127.0.0.1:56454"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.squatIpv6 ? "[::1] held" : "127.0.0.1 held");
    platform::SocketAddress address = c.squatIpv6
                                          ? platform::SocketAddress::loopbackIpv6(kPorts[0])
                                          : platform::SocketAddress::loopbackIpv4(kPorts[0]);
    MHD_Daemon* squatter = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | (c.squatIpv6 ? MHD_USE_IPv6 : 0), kPorts[0], nullptr,
        nullptr,
        [](void*, MHD_Connection*, const char*, const char*, const char*, const char*, size_t*,
           void**) { return MHD_NO; },
        nullptr, MHD_OPTION_SOCK_ADDR, static_cast<const struct sockaddr*>(address.data()),
        MHD_OPTION_END);
    ASSERT_NE(squatter, nullptr);
    {
      TempRoot root;
      ServerProcess server(root);
      ASSERT_TRUE(server.waitServing()) << server.logText();
      EXPECT_EQ(server.logCount("[Normal] Detect port 56454 state: In use, try next port"), 1u);
      EXPECT_EQ(server.logCount("launch state: Success"), c.launched.size()) << server.logText();
      for (const std::string& at : c.launched) {
        EXPECT_TRUE(server.logHas("[Normal] KVLQuillmark at " + at + " launch state: Success"));
      }
      EXPECT_FALSE(server.logHas("Detect port 56654"));
      HttpsClient client;
      EXPECT_TRUE(answers(client, c.port, false));
      EXPECT_EQ(answers(client, c.port, true), c.overIpv6);
      EXPECT_EQ(server.stop(), 0);
    }
    MHD_stop_daemon(squatter);
  }
}

// The fixed ports lie in the range the system picks client ports from; a connection that
// got one of them as its own end does not keep the server from listening there.
TEST(ServerLifecycleTest, ClientConnectionFromAFixedPortLeavesItsListener) {
  TcpEnd other = TcpEnd::listening();
  ASSERT_TRUE(other.valid());
  TcpEnd outgoing = TcpEnd::connected(other.localPort(), kPorts[0]);
  ASSERT_TRUE(outgoing.valid());
  TempRoot root;
  ServerProcess server(root);
  ASSERT_TRUE(server.waitServing()) << server.logText();
  EXPECT_EQ(server.logCount("launch state: Success"), 2u) << server.logText();
  HttpsClient client;
  EXPECT_TRUE(answers(client, kPorts[0], false));
  EXPECT_EQ(server.stop(), 0);
}

// A second server of the same user takes no port: the first one serves this user's pages.
TEST(ServerLifecycleTest, SecondServerOfTheUserTakesNoPortAndEndsWithZero) {
  TempRoot root;
  ServerProcess first(root);
  ASSERT_TRUE(first.waitServing()) << first.logText();
  HttpsClient client;
  std::string id = client.open().value("SessionID");
  const std::string copy = root.sessionFolder(0) + "/KVLZDGPKICryptATLAdapter.so";
  ASSERT_TRUE(std::filesystem::exists(copy)) << first.logText();

  ServerProcess second(root, {"1"});
  EXPECT_EQ(second.waitExit(30000), 0);
  EXPECT_EQ(second.logCount("[Normal] Detect port 56454 state: In use, try next port"), 1u);
  EXPECT_FALSE(second.logHas("Detect port 56554")) << second.logText();
  EXPECT_TRUE(second.logHas("[Warning] KVLQuillmark initialization: Fail"));
  EXPECT_FALSE(second.logHas("launch state"));
  // The first server's session area, and the copy its session runs from, are left alone.
  EXPECT_TRUE(second.logHas("[Warning] Session area kept, in use by another server: "));
  EXPECT_TRUE(std::filesystem::exists(copy));
  HttpResponse answer =
      client.post(jsonObject({{"SessionId", id}, {"FunctionName", "Quillmark_GetVersion"}}));
  EXPECT_EQ(answer.result(), kAdapterVersion) << answer.body;
  EXPECT_EQ(answer.value("SessionID"), "<none>");  // the same session, not a new one
  EXPECT_TRUE(answers(client, kPorts[0], true));
  EXPECT_EQ(first.stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(copy));
}

TEST(ServerLifecycleTest, StopSignalRunsTheFinalReleaseAndEndsWithZero) {
  TempRoot root;
  ServerProcess server(root);
  ASSERT_TRUE(server.waitServing()) << server.logText();
  // The area and its session folders are the user's alone, whatever the umask.
  for (const std::string& folder : {root.sessionArea(), root.sessionFolder(0)}) {
    EXPECT_EQ(static_cast<int>(std::filesystem::status(folder).permissions()), 0700)
        << std::oct << static_cast<int>(std::filesystem::status(folder).permissions()) << " "
        << folder;
  }
  // Adapter files left directly in the session area go; other files stay.
  std::ofstream(root.sessionArea() + "/Leftover.so") << "x";
  std::ofstream(root.sessionArea() + "/.Hidden.so") << "x";
  std::ofstream(root.sessionArea() + "/notes.txt") << "x";
  EXPECT_EQ(server.stop(), 0);
  EXPECT_TRUE(server.logHas("[Normal] [QuillmarkFinal] Ready to suicide"));
  EXPECT_FALSE(std::filesystem::exists(root.sessionArea() + "/Leftover.so"));
  EXPECT_FALSE(std::filesystem::exists(root.sessionArea() + "/.Hidden.so"));
  EXPECT_TRUE(std::filesystem::exists(root.sessionArea() + "/notes.txt"));
  // The session folders go with the sessions.
  EXPECT_FALSE(std::filesystem::exists(root.sessionFolder(0)));
}

TEST(ServerLifecycleTest, DebugModePulseTogglesLogging) {
  TempRoot root;
  // The monitor's side of the switch, in the same runtime folder as the server.
  ASSERT_EQ(setenv("XDG_RUNTIME_DIR", (root.path() + "/run").c_str(), 1), 0);
  std::optional<platform::NamedEvent> event = debug_mode::openOrCreate();
  ASSERT_TRUE(event);
  ServerProcess server(root);
  ASSERT_TRUE(server.waitServing()) << server.logText();
  EXPECT_FALSE(server.logHas("debugStatusUpdateEvent init failed"));
  HttpsClient client;

  ASSERT_TRUE(debug_mode::signal(*event));
  ASSERT_TRUE(server.waitLog("[Normal] Log state: Disable"));
  std::size_t before = server.logCount("[Normal] Release Mode");
  EXPECT_TRUE(answers(client, kPorts[0], false));
  EXPECT_EQ(server.logCount("[Normal] Release Mode"), before);

  sleepMs(300);  // the listener rests after each pulse
  ASSERT_TRUE(debug_mode::signal(*event));
  ASSERT_TRUE(server.waitLog("[Normal] Log state: Enable", 2));
  EXPECT_TRUE(answers(client, kPorts[0], false));
  EXPECT_TRUE(server.waitLog("[Normal] Release Mode", before + 1));
  EXPECT_EQ(server.stop(), 0);
  event->remove();
}

}  // namespace
}  // namespace qm::test
