// The server beside other local users: what another account can plant or run must neither stop
// nor steer this user's server, and the honest set-up keeps working. The other user is played by
// uid 65534 through setpriv (skipped where the machine does not allow it).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/child_process.h"
#include "server_harness.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> asNobody(std::vector<std::string> command) {
  std::vector<std::string> args{"--reuid=65534", "--regid=65534", "--clear-groups"};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

// Runs the command as uid 65534 to its end; true when it ended with 0.
bool runAsNobody(const TempRoot& root, const std::vector<std::string>& command,
                 const std::vector<std::string>& environment) {
  if (!fs::exists("/usr/bin/setpriv")) return false;
  auto process = platform::ChildProcess::start("/usr/bin/setpriv", asNobody(command), environment,
                                               root.path() + "/nobody-output.txt");
  return process && process->wait(30000) == 0;
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A runtime folder that another user made first (the fall-back under /tmp is predictable) once
// made every lock fail, which the lock-mode poller took for the Suicide instruction: the server
// ended right after start. Now the folder is refused with one Error line and the server serves
// from a private folder.
TEST(ServerLocalUsers, RuntimeFolderMadeByAnotherUserNeitherStopsNorSteersTheServer) {
  TempRoot root;
  const std::string run = root.path() + "/run";
  fs::permissions(run, fs::perms::all | fs::perms::sticky_bit);  // shared like /tmp
  if (!runAsNobody(root, {"/bin/mkdir", "-m", "0777", run + "/KVLQuillmark"}, root.environment())) {
    GTEST_SKIP() << "cannot act as another user here (needs root and setpriv)";
  }
  ASSERT_EQ(statOf(run + "/KVLQuillmark").st_uid, 65534u);

  ServerProcess server(root);
  ASSERT_TRUE(server.waitServing()) << server.logText();
  HttpsClient client;
  HttpResponse opened = client.open();
  EXPECT_EQ(opened.result(), "0") << opened.body;
  sleepMs(1000);  // the poller has looked at every instruction lock several times by now
  EXPECT_TRUE(server.running());
  EXPECT_FALSE(server.logHas("Recivie Suicide message"));
  EXPECT_EQ(server.logCount("[Error] Runtime folder refused, a private one is used: " + run +
                            "/KVLQuillmark"),
            1u)
      << server.logText();
  // Nothing of this user's went into the other user's folder.
  EXPECT_TRUE(fs::is_empty(run + "/KVLQuillmark"));
  EXPECT_EQ(server.stop(), 0);
}

// With no runtime folder at all (nor one in the state folder), locks cannot be made: that is no
// instruction either. The server serves one page on the installed adapter.
TEST(ServerLocalUsers, WithoutAnyRuntimeFolderTheServerStillServes) {
  TempRoot root;
  std::vector<std::string> environment = root.environment();
  for (std::string& entry : environment) {
    if (entry.starts_with("XDG_RUNTIME_DIR="))
      entry = "XDG_RUNTIME_DIR=" + root.path() + "/nofolder";
  }
  environment.push_back("XDG_STATE_HOME=" + root.path() + "/nofolder/state");
  std::ofstream(root.path() + "/nofolder") << "a file, not a folder";
  auto process = platform::ChildProcess::start(binDir() + "/KVLQuillmark", {"0"}, environment,
                                               root.path() + "/server-output.txt");
  ASSERT_TRUE(process);
  HttpsClient client;
  ASSERT_TRUE(waitAnswering(client));
  EXPECT_EQ(client.open().result(), "0");
  sleepMs(500);
  EXPECT_TRUE(process->running());
  std::string log;
  for (const std::string& line : root.logLines()) log += line + "\n";
  EXPECT_NE(log.find("[Error] Runtime folder: Unavailable"), std::string::npos) << log;
  EXPECT_NE(log.find("[Error] IPC Message Lock Mode: Lock unavailable, lock mode off"),
            std::string::npos);
  EXPECT_EQ(log.find("Recivie Suicide message"), std::string::npos);
  process->requestStop();
  EXPECT_EQ(process->wait(30000), 0);
}

// Each user's sessions live in that user's own runtime folder: a second user's server, started
// over the same shared data folder, neither wipes nor reaches this user's adapter copies, and
// its failure to write the installer's folder is logged, not fatal.
TEST(ServerLocalUsers, AnotherUsersServerLeavesThisUsersSessionsAlone) {
  TempRoot root;
  const std::string theirs = root.path() + "/nobody";
  for (const char* sub : {"run", "tmp", "home", "log"}) fs::create_directories(theirs + "/" + sub);
  std::ofstream(theirs + "/tmp/KVLQuillmark.ini")
      << "[KVLQuillmark]\nLog File=" << theirs << "/log/ZDLog.log\nLog Level=5\n";
  std::vector<std::string> environment = root.environment();
  for (std::string& entry : environment) {
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR", "HOME"}) {
      const std::string prefix = std::string(name) + "=";
      if (!entry.starts_with(prefix)) continue;
      const std::string sub = prefix == "TMPDIR=" ? "tmp" : prefix == "HOME=" ? "home" : "run";
      entry = prefix + theirs + "/" + sub;
    }
  }
  if (!runAsNobody(root, {"/bin/true"}, environment)) {
    GTEST_SKIP() << "cannot act as another user here (needs root and setpriv)";
  }
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  for (const char* sub : {"run", "tmp", "home", "log"}) {
    ASSERT_EQ(::chown((theirs + "/" + sub).c_str(), 65534, 65534), 0);
  }

  ServerProcess server(root);
  ASSERT_TRUE(server.waitServing()) << server.logText();
  HttpsClient client;
  HttpResponse opened = client.open();
  ASSERT_EQ(opened.result(), "0") << opened.body;
  const std::string id = opened.value("SessionID");
  const std::string copy = root.sessionFolder(0) + "/KVLZDGPKICryptATLAdapter.so";
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_EQ(statOf(root.path() + "/run/KVLQuillmark").st_mode & 0777, 0700u);

  // The other user's server finds the ports taken and ends, after setting up its own area.
  auto other =
      platform::ChildProcess::start("/usr/bin/setpriv", asNobody({binDir() + "/KVLQuillmark", "0"}),
                                    environment, root.path() + "/other-output.txt");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->wait(60000), 0);
  std::string theirLog;
  for (const auto& entry : fs::directory_iterator(theirs + "/log")) {
    std::ifstream in(entry.path());
    theirLog.append(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(statOf(entry.path().string()).st_mode & 0777, 0600u);
  }
  EXPECT_NE(theirLog.find("[Warning] Write Quillmark version: Fail"), std::string::npos)
      << theirLog;
  EXPECT_TRUE(fs::is_directory(theirs + "/run/KVLQuillmark/Tempfile/Session_0"));

  EXPECT_TRUE(fs::exists(copy));
  HttpResponse echo =
      client.post(jsonObject({{"SessionId", id}, {"FunctionName", "QuillmarkEcho"}}));
  EXPECT_EQ(echo.result(), "0") << echo.body;
  EXPECT_EQ(server.stop(), 0);
}

// Every local account can reach the loopback ports: another user's requests, over IPv4 and
// over IPv6, are refused at the connection and logged, while this user's own are served.
TEST(ServerLocalUsers, AnotherUsersConnectionsAreRefused) {
  TempRoot root;
  if (!runAsNobody(root, {"/bin/true"}, root.environment())) {
    GTEST_SKIP() << "cannot act as another user here (needs root and setpriv)";
  }
  ServerProcess server(root);
  ASSERT_TRUE(server.waitServing()) << server.logText();

  const std::string body = formBody(jsonObject({{"FunctionName", "QuillmarkEcho"},
                                                {"PathID", kPathId},
                                                {"minServerVersion", kServerVersion}}));
  const std::string output = root.path() + "/nobody-curl.txt";
  std::vector<std::string> curl{"/usr/bin/curl",
                                "-skg",
                                "--max-time",
                                "10",
                                "-w",
                                "%{http_code}\n",
                                "-H",
                                std::string("Origin: ") + kPageOrigin,
                                "--data",
                                body};
  for (const char* host : {"127.0.0.1", "[::1]"}) {
    curl.insert(curl.end(),
                {"-o", "/dev/null",
                 "https://" + std::string(host) + ":" + std::to_string(kPorts[0]) + "/"});
  }
  auto other =
      platform::ChildProcess::start("/usr/bin/setpriv", asNobody(curl), root.environment(), output);
  ASSERT_TRUE(other);
  EXPECT_NE(other->wait(30000), 0);
  std::ifstream in(output);
  std::string codes(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(codes, "000\n000\n");  // no answer on either family
  EXPECT_TRUE(server.waitLog("[Warning] Illegal connection user: 65534", 2)) << server.logText();

  HttpsClient client;
  EXPECT_EQ(client.open().result(), "0");
  HttpRequest overIpv6;
  overIpv6.ipv6 = true;
  overIpv6.body = body;
  overIpv6.headers = {std::string("Origin: ") + kPageOrigin};
  HttpResponse opened = client.send(overIpv6);
  EXPECT_EQ(opened.result(), "0") << opened.body;
  EXPECT_EQ(server.logCount("Illegal connection"), 2u);
  EXPECT_EQ(server.stop(), 0);
}

// Another user's program on the first fixed port: named in one Error line, and the server goes
// on to the next port as before.
TEST(ServerLocalUsers, PortHeldByAnotherUserIsNamed) {
  TempRoot root;
  const std::string ready = root.path() + "/nobody-listener.txt";
  const std::string listen =
      "import socket, time\n"
      "s = socket.socket()\n"
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('127.0.0.1', " +
      std::to_string(kPorts[0]) +
      "))\n"
      "s.listen()\n"
      "print('listening', flush=True)\n"
      "time.sleep(60)\n";
  auto holder = platform::ChildProcess::start(
      "/usr/bin/setpriv", asNobody({"/usr/bin/python3", "-c", listen}), root.environment(), ready);
  ASSERT_TRUE(holder);
  std::string said;
  for (int waited = 0; waited < 10000 && said.empty() && holder->running(); waited += 20) {
    sleepMs(20);
    std::ifstream in(ready);
    said.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (said != "listening\n") GTEST_SKIP() << "cannot act as another user here: " << said;

  ServerProcess server(root);
  ASSERT_TRUE(server.waitServing()) << server.logText();
  EXPECT_EQ(
      server.logCount("[Error] Port held by another user: " + std::to_string(kPorts[0]) + " 65534"),
      1u)
      << server.logText();
  EXPECT_EQ(
      server.logCount("Detect port " + std::to_string(kPorts[0]) + " state: In use, try next port"),
      1u);
  HttpsClient client;
  EXPECT_EQ(client.open(kPorts[1]).result(), "0");
  EXPECT_EQ(server.stop(), 0);
  holder->kill();
}

// With TMPDIR unset the user temp folder is the user's runtime folder, not a shared /tmp: the
// settings found there switch logging on.
TEST(ServerLocalUsers, WithoutTmpdirSettingsComeFromTheRuntimeFolder) {
  TempRoot root(0);
  std::vector<std::string> environment;
  for (const std::string& entry : root.environment()) {
    if (!entry.starts_with("TMPDIR=")) environment.push_back(entry);
  }
  const std::string runtime = root.path() + "/run/KVLQuillmark";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  std::ofstream(runtime + "/KVLQuillmark.ini")
      << "[KVLQuillmark]\nLog File=" << root.path() << "/log/ZDLog.log\nLog Level=5\n";
  auto process = platform::ChildProcess::start(binDir() + "/KVLQuillmark", {"0"}, environment,
                                               root.path() + "/server-output.txt");
  ASSERT_TRUE(process);
  HttpsClient client;
  ASSERT_TRUE(waitAnswering(client));
  std::string log;
  for (const std::string& line : root.logLines()) log += line + "\n";
  EXPECT_NE(log.find("Log Enable '" + runtime + "/KVLQuillmark.ini'"), std::string::npos) << log;
  process->requestStop();
  EXPECT_EQ(process->wait(30000), 0);
}

}  // namespace
}  // namespace qm::test
