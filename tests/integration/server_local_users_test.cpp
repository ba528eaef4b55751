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
  // The state folder holds the user's certificates but cannot hold a runtime folder.
  const std::string state = root.path() + "/state";
  environment.push_back("XDG_STATE_HOME=" + state);
  installCertificateSet(state);
  std::ofstream(state + "/KVLQuillmark/run") << "a file, not a folder";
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
  support::writeLogSettings(theirs + "/tmp", theirs + "/log/ZDLog.log", 5);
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

  // The other user's server sets up its own area and serves on the next port.
  auto other =
      platform::ChildProcess::start("/usr/bin/setpriv", asNobody({binDir() + "/KVLQuillmark", "0"}),
                                    environment, root.path() + "/other-output.txt");
  ASSERT_TRUE(other);
  std::string theirLog;
  for (int waited = 0; waited < 60000 && other->running(); waited += 50) {
    theirLog.clear();
    for (const auto& entry : fs::directory_iterator(theirs + "/log")) {
      std::ifstream in(entry.path());
      theirLog.append(std::istreambuf_iterator<char>(in), {});
    }
    if (theirLog.find("KVLQuillmark initialization: ") != std::string::npos) break;
    sleepMs(50);
  }
  for (const auto& entry : fs::directory_iterator(theirs + "/log")) {
    EXPECT_EQ(statOf(entry.path().string()).st_mode & 0777, 0600u);
  }
  EXPECT_NE(theirLog.find("KVLQuillmark initialization: Success"), std::string::npos) << theirLog;
  EXPECT_NE(theirLog.find("KVLQuillmark at 127.0.0.1:" + std::to_string(kPorts[1]) +
                          " launch state: Success"),
            std::string::npos);
  EXPECT_NE(theirLog.find("[Warning] Write Quillmark version: Fail"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(theirs + "/run/KVLQuillmark/Tempfile/Session_0"));

  EXPECT_TRUE(fs::exists(copy));
  HttpResponse echo =
      client.post(jsonObject({{"SessionId", id}, {"FunctionName", "QuillmarkEcho"}}));
  EXPECT_EQ(echo.result(), "0") << echo.body;
  other->requestStop();
  EXPECT_EQ(other->wait(30000), 0);
  EXPECT_TRUE(fs::exists(copy));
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

// Another user's program on the first fixed port: named in one Error line, and the server takes
// the next port whole, leaving the held port's [::1] side alone.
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
  EXPECT_FALSE(server.logHas("[::1]:" + std::to_string(kPorts[0]))) << server.logText();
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
  support::writeLogSettings(runtime, root.path() + "/log/ZDLog.log", 5);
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

// The first certificate in a TLS client's printout, as PEM.
std::string firstCertificate(const std::string& printout) {
  const std::size_t begin = printout.find("-----BEGIN CERTIFICATE-----");
  const std::string endMark = "-----END CERTIFICATE-----";
  const std::size_t end = printout.find(endMark, begin);
  if (begin == std::string::npos || end == std::string::npos) return {};
  return printout.substr(begin, end + endMark.size() - begin);
}

std::string textOf(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// No two accounts share a key: another account's first program makes a set of its own; each
// server presents its own certificate under its own roots, and one account's browser database
// does not trust the other's roots.
TEST(ServerLocalUsers, EachAccountHasItsOwnKeyAndRoots) {
  TempRoot root;
  const std::string theirs = root.path() + "/nobody";
  for (const char* sub : {"run", "tmp", "home", "log"}) fs::create_directories(theirs + "/" + sub);
  support::writeLogSettings(theirs + "/tmp", theirs + "/log/ZDLog.log", 5);
  std::vector<std::string> environment = root.environment();
  for (std::string& entry : environment) {
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR", "HOME", "XDG_CONFIG_HOME"}) {
      const std::string prefix = std::string(name) + "=";
      if (!entry.starts_with(prefix)) continue;
      entry = prefix + theirs + "/" +
              (prefix == "TMPDIR="            ? "tmp"
               : prefix == "XDG_RUNTIME_DIR=" ? "run"
               : prefix == "HOME="            ? "home"
                                              : "home/.config");
    }
  }
  if (!runAsNobody(root, {"/bin/true"}, environment)) {
    GTEST_SKIP() << "cannot act as another user here (needs root and setpriv)";
  }
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  for (const char* sub : {"run", "tmp", "home", "log"}) {
    ASSERT_EQ(::chown((theirs + "/" + sub).c_str(), 65534, 65534), 0);
  }
  const std::string ourRoots = root.path() + "/our-roots.pem";
  const std::string ourSet = root.certificateFolder();
  std::ofstream(ourRoots) << textOf(ourSet + "/ecc-root.crt") << textOf(ourSet + "/rsa-root.crt");

  // What a client (as this user or the other) sees of the server on the first port, trusting only
  // `roots`.
  auto handshake = [&](bool nobody, const std::string& roots, std::string& presented) {
    const std::string out = root.path() + "/handshake.txt";
    fs::remove(out);  // the output file is appended to
    std::vector<std::string> cli{
        "/usr/bin/gnutls-cli",     "--print-cert", "--x509cafile", roots, "-p",
        std::to_string(kPorts[0]), "localhost"};
    auto process =
        nobody ? platform::ChildProcess::start("/usr/bin/setpriv", asNobody(cli), {}, out)
               : platform::ChildProcess::start(cli[0], {cli.begin() + 1, cli.end()}, {}, out);
    int status = process ? process->wait(30000).value_or(-2) : -1;
    presented = firstCertificate(textOf(out));
    return status;
  };

  // Their first program (here their worker's import) makes their set and puts their roots into
  // their browser database.
  auto worker = [&](bool nobody, const char* word, std::vector<std::string> env) {
    env.push_back("QUILLMARK_NSSDB_DIR=" + theirs + "/home/.pki/nssdb");
    const std::string out = root.path() + "/worker.txt";
    fs::remove(out);
    std::vector<std::string> command{binDir() + "/KVLQuillmarkWorker", word};
    auto process =
        nobody ? platform::ChildProcess::start("/usr/bin/setpriv", asNobody(command), env, out)
               : platform::ChildProcess::start(command[0], {word}, env, out);
    int status = process ? process->wait(60000).value_or(-2) : -1;
    return std::make_pair(status, textOf(out));
  };
  EXPECT_EQ(worker(true, "-importRootCACert", environment).first, 0);
  EXPECT_EQ(worker(true, "-checkRootCACert", environment).first, 0);

  std::string ours;
  {
    ServerProcess server(root);
    ASSERT_TRUE(server.waitServing()) << server.logText();
    EXPECT_EQ(handshake(false, ourRoots, ours), 0);
    EXPECT_EQ(server.stop(), 0);
  }
  EXPECT_EQ(ours + "\n", textOf(ourSet + "/ecdsa-server.crt"));

  auto other =
      platform::ChildProcess::start("/usr/bin/setpriv", asNobody({binDir() + "/KVLQuillmark", "0"}),
                                    environment, root.path() + "/other-output.txt");
  ASSERT_TRUE(other);
  const std::string theirSet = theirs + "/home/.local/state/KVLQuillmark/certificates";
  std::string theirLog;
  for (int waited = 0; waited < 120000; waited += 50) {
    theirLog.clear();
    for (const auto& entry : fs::directory_iterator(theirs + "/log")) {
      theirLog += textOf(entry.path().string());
    }
    if (theirLog.find("KVLQuillmark initialization: ") != std::string::npos) break;
    sleepMs(50);
  }
  ASSERT_NE(theirLog.find("KVLQuillmark initialization: Success"), std::string::npos) << theirLog;
  // Their key is theirs alone.
  for (const char* key : {"/ecdsa-server.key", "/rsa-server.key"}) {
    EXPECT_EQ(statOf(theirSet + key).st_uid, 65534u) << key;
    EXPECT_EQ(statOf(theirSet + key).st_mode & 0777, 0600u) << key;
  }
  const std::string theirRoots = root.path() + "/their-roots.pem";
  std::ofstream(theirRoots) << textOf(theirSet + "/ecc-root.crt")
                            << textOf(theirSet + "/rsa-root.crt");
  ::chmod(theirRoots.c_str(), 0644);
  ::chmod(ourRoots.c_str(), 0644);
  std::string presented;
  EXPECT_EQ(handshake(true, theirRoots, presented), 0);
  EXPECT_EQ(presented + "\n", textOf(theirSet + "/ecdsa-server.crt"));
  EXPECT_NE(presented, ours);
  EXPECT_NE(handshake(true, ourRoots, presented), 0) << "our roots vouch for their server";
  other->requestStop();
  other->wait(30000);

  // Our worker does not trust their roots in their browser database.
  auto [status, lines] = worker(false, "-checkRootCACert", root.environment());
  EXPECT_EQ(status, 1);
  EXPECT_EQ(lines, "NSS database " + theirs + "/home/.pki/nssdb: missing ECC, RSA\n");
}

// A server whose key file is missing or could have been made or read by someone else does not
// serve, and says which file with one Error line; it never makes a new set over a spoilt one.
TEST(ServerLocalUsers, NoServingWithoutAKeyOfThisUsersAlone) {
  const struct {
    const char* name;
    void (*spoil)(const std::string& key);
    const char* reason;
  } cases[] = {
      {"missing", [](const std::string& key) { fs::remove(key); }, "missing"},
      {"readable by others", [](const std::string& key) { ::chmod(key.c_str(), 0644); },
       "open to other users"},
      {"owned by someone else",
       [](const std::string& key) { ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0); },
       "owned by another user"},
      {"a link",
       [](const std::string& key) {
         fs::rename(key, key + ".real");
         fs::create_symlink(key + ".real", key);
       },
       "a link"},
      {"a FIFO",
       [](const std::string& key) {
         fs::remove(key);
         ::mkfifo(key.c_str(), 0600);
       },
       "not a regular file"},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    const std::string key = root.certificateFolder() + "/ecdsa-server.key";
    c.spoil(key);
    ServerProcess server(root);
    EXPECT_FALSE(server.waitServing());
    EXPECT_EQ(server.waitExit(30000), 0);
    EXPECT_EQ(server.logCount("[Error]"), 1u) << server.logText();
    EXPECT_EQ(
        server.logCount("[Error] Server certificate unavailable: " + key + " (" + c.reason + ")"),
        1u)
        << server.logText();
    EXPECT_FALSE(server.logHas("launch state"));
    EXPECT_TRUE(fs::exists(root.certificateFolder() + "/ecc-root.crt"));
  }
}

}  // namespace
}  // namespace qm::test
