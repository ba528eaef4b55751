// Faults a desktop meets, with the real programs: the token pulled out in the middle of a signing
// page flow, the log folder vanishing while logging is on, and the session area's file system
// running full. Each time the pages get clear answers and the server goes on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "server_harness.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

constexpr char kAdapterFile[] = "KVLZDGPKICryptATLAdapter.so";
// Set in the copy of this program that runs inside a private mount namespace.
constexpr char kInsideVariable[] = "QUILLMARK_FAULT_PRIVATE_MOUNTS";

HttpResponse call(HttpsClient& page, const std::string& id,
                  std::initializer_list<std::pair<std::string, std::string>> pairs) {
  std::string json = jsonObject(pairs);
  json.insert(1, "\"SessionId\":\"" + jsonEscape(id) + "\",");
  return page.post(json);
}

// ---- the token removed while a page signs ----

TEST(Faults, TokenRemovedInTheMiddleOfASigningFlow) {
  TempRoot root;
  const std::string dataHome = root.path() + "/home/.local/share";
  std::string command = "XDG_DATA_HOME='" + dataHome + "' QUILLMARK_DEMO_PIN=123456 '" +
                        QUILLMARK_SOURCE_DIR + "/scripts/make-demo-token.sh' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const fs::path tokens = dataHome + "/quillmark/softhsm/tokens";
  ASSERT_TRUE(fs::is_directory(tokens));

  std::vector<std::string> environment;
  for (std::string& entry : root.environment()) {
    if (entry.starts_with("QUILLMARK_COMPONENT_DIR=")) {
      entry = "QUILLMARK_COMPONENT_DIR=" + binDir() + "/components";
    }
    environment.push_back(std::move(entry));
  }
  environment.push_back("XDG_DATA_HOME=" + dataHome);
  environment.push_back("SOFTHSM2_CONF=");
  environment.push_back("QUILLMARK_PKCS11_MODULE=");
  auto server = platform::ChildProcess::start(binDir() + "/KVLQuillmark", {"0"}, environment,
                                              root.path() + "/server-output.txt");
  ASSERT_TRUE(server);
  HttpsClient page;
  ASSERT_TRUE(waitAnswering(page));

  std::string id = page.open().value("SessionID");
  ASSERT_NE(id, "<none>");
  auto sign = [&](const std::string& session) {
    return call(page, session,
                {{"FunctionName", "GPKI_SignData"},
                 {"sOptPIN", ""},
                 {"sData", "pay 10 to Bob"},
                 {"signcodepage", "65001"},
                 {"iFlags", "0"},
                 {"iHashFlag", "0"}})
        .result();
  };
  auto lastError = [&](const std::string& session) {
    return call(page, session, {{"FunctionName", "get_lastError"}}).result();
  };
  std::string listed =
      call(page, id, {{"FunctionName", "GPKI_EnumCertsToString"}, {"iFlags", "0"}}).result();
  ASSERT_GT(listed.size(), 100u) << listed;
  ASSERT_EQ(
      call(page, id, {{"FunctionName", "GPKI_VerifyPIN"}, {"bPIN", "123456"}, {"iFlags", "0"}})
          .result(),
      "0");
  ASSERT_GT(sign(id).size(), 500u);

  // The card comes out between two signatures of the same flow.
  const fs::path kept = root.path() + "/kept-tokens";
  fs::copy(tokens, kept, fs::copy_options::recursive);
  for (const auto& entry : fs::directory_iterator(tokens)) fs::remove_all(entry.path());

  EXPECT_EQ(sign(id), "61011");
  EXPECT_EQ(lastError(id), "2002");  // the token in use went away
  EXPECT_EQ(call(page, id, {{"FunctionName", "GPKI_EnumCertsToString"}, {"iFlags", "0"}}).result(),
            "61011");
  EXPECT_EQ(lastError(id), "2001");  // and now there is no token at all
  // The session itself and the server are unharmed.
  EXPECT_EQ(call(page, id, {{"FunctionName", "QuillmarkEcho"}}).result(), "0");
  EXPECT_EQ(call(page, id, {{"FunctionName", "QuillmarkClose"}}).body, "{}");
  EXPECT_TRUE(server->running());

  // The card back in: a new page flow signs again.
  fs::copy(kept, tokens, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  std::string next = page.open().value("SessionID");
  ASSERT_NE(next, "<none>");
  EXPECT_EQ(
      call(page, next, {{"FunctionName", "GPKI_VerifyPIN"}, {"bPIN", "123456"}, {"iFlags", "0"}})
          .result(),
      "0");
  EXPECT_GT(sign(next).size(), 500u);

  server->requestStop();
  EXPECT_EQ(server->wait(30000), 0);
}

// ---- the log folder vanishing ----

TEST(Faults, LogFolderVanishingWhileLoggingIsOn) {
  TempRoot root;  // logging at level 5 into <root>/log
  ServerProcess server(root);
  ASSERT_TRUE(server.waitServing()) << server.logText();
  HttpsClient page;
  std::string id = page.open().value("SessionID");
  ASSERT_NE(id, "<none>");

  const fs::path folder = root.path() + "/log";
  fs::remove_all(folder);
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(call(page, id, {{"FunctionName", "Quillmark_GetVersion"}}).result(), kAdapterVersion);
    std::string value = "round " + std::to_string(round);
    EXPECT_EQ(call(page, id,
                   {{"FunctionName", "setQuillmarkValue"},
                    {"channel", "log-fault"},
                    {"domain_list", ".example"},
                    {"value", value}})
                  .result(),
              "0");
    EXPECT_EQ(
        call(page, id, {{"FunctionName", "getQuillmarkValue"}, {"channel", "log-fault"}}).result(),
        value);
  }
  EXPECT_TRUE(server.running());
  // Nothing made the folder again behind the user's back; once it is back, the lines are too.
  EXPECT_FALSE(fs::exists(folder));
  fs::create_directories(folder);
  EXPECT_EQ(page.open().result(), "0");
  EXPECT_TRUE(server.waitLog("Generate new session id"));
  EXPECT_EQ(server.stop(), 0);
}

// ---- the session area's file system full ----

// The folder that holds the session area ("Tempfile") becomes a small file system of its own,
// mounted in a private mount namespace so nothing outside this test sees it.
void runWithFullSessionArea() {
  TempRoot root;
  const std::string area = fs::path(root.sessionFolder(0)).parent_path().parent_path().string();
  fs::create_directories(area);
  const std::uintmax_t adapterSize = fs::file_size(binDir() + "/KVL/" + kAdapterFile);
  const std::uintmax_t areaSize = (adapterSize * 3 / 1024 + 256) * 1024;
  std::string mount = "mount -t tmpfs -o mode=0700,size=" + std::to_string(areaSize) +
                      " quillmark-area '" + area + "'";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "tmpfs cannot be mounted here";

  ServerProcess server(root);
  ASSERT_TRUE(server.waitServing()) << server.logText();
  HttpsClient page;
  std::string first = page.open().value("SessionID");
  ASSERT_NE(first, "<none>");
  ASSERT_TRUE(fs::exists(root.sessionFolder(0) + "/" + kAdapterFile));

  // Fill the area up to less room than one adapter copy needs.
  const std::uintmax_t leave = adapterSize / 3;
  {
    std::ofstream filler(area + "/filler", std::ios::binary);
    std::string block(4096, 'f');
    while (fs::space(area).available > leave + block.size()) filler.write(block.data(), 4096);
  }
  ASSERT_LT(fs::space(area).available, adapterSize);

  // The copy cannot be made: the session opens on the installed library, and no piece of a copy
  // is left behind to block that slot later.
  HttpResponse opened = page.open();
  EXPECT_EQ(opened.result(), "0") << opened.body;
  std::string second = opened.value("SessionID");
  EXPECT_TRUE(server.waitLog("Copy adapter state: Fail"));
  EXPECT_TRUE(server.logHas("Origin adapter: Active"));
  EXPECT_FALSE(fs::exists(root.sessionFolder(1) + "/" + kAdapterFile));
  EXPECT_EQ(call(page, second, {{"FunctionName", "Quillmark_GetVersion"}}).result(),
            kAdapterVersion);

  // The open session goes on, and closing it frees its copy and the room it took.
  EXPECT_EQ(call(page, first, {{"FunctionName", "Quillmark_GetVersion"}}).result(),
            kAdapterVersion);
  EXPECT_EQ(call(page, first, {{"FunctionName", "QuillmarkClose"}}).body, "{}");
  EXPECT_FALSE(fs::exists(root.sessionFolder(0) + "/" + kAdapterFile));

  // With room again, sessions get their own copies.
  fs::remove(area + "/filler");
  std::string third = page.open().value("SessionID");
  ASSERT_NE(third, "<none>");
  EXPECT_TRUE(fs::exists(root.sessionFolder(0) + "/" + kAdapterFile));
  EXPECT_EQ(server.stop(), 0);
  std::system(("umount '" + area + "'").c_str());
}

TEST(Faults, SessionAreaFileSystemFull) {
  if (std::getenv(kInsideVariable) != nullptr) {
    runWithFullSessionArea();
    return;
  }
  // This program again, inside a private mount namespace (as root, or as root of a new user
  // namespace where unprivileged ones are allowed).
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string output =
      (fs::temp_directory_path() / ("quillmark-fault-" + std::to_string(std::rand()) + ".txt"))
          .string();
  std::vector<std::string> environment{std::string(kInsideVariable) + "=1"};
  const std::vector<std::string> arguments{"--gtest_filter=Faults.SessionAreaFileSystemFull"};
  std::optional<int> status;
  for (std::vector<std::string> flags : {std::vector<std::string>{"-m"}, {"-U", "-r", "-m"}}) {
    flags.push_back("--propagation");
    flags.push_back("private");
    flags.push_back(self);
    flags.insert(flags.end(), arguments.begin(), arguments.end());
    auto inside = platform::ChildProcess::start("/usr/bin/unshare", flags, environment, output);
    if (!inside) continue;
    status = inside->wait(240000);
    std::ifstream in(output);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (status && *status == 1 && text.find("unshare failed") != std::string::npos) continue;
    if (text.find("[  SKIPPED ]") != std::string::npos && *status == 0) {
      GTEST_SKIP() << "no tmpfs in a private mount namespace here";
    }
    EXPECT_EQ(status, 0) << text;
    return;
  }
  GTEST_SKIP() << "no private mount namespace here";
}

}  // namespace
}  // namespace qm::test
