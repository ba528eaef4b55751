// "-diagnose" in a private root: a healthy set (agent serving, roots trusted in the user's NSS
// database, the demo token found the default way) passes; each piece a page needs, taken away in
// turn, fails with its own verdict line. pcscd and the tray host are pointed at nothing, so their
// lines show without failing the check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ipc_test_support.h"

namespace qm::test {
namespace {

class WorkerDiagnoseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dataHome = root.path() + "/home/.local/share";
    const std::string command = "XDG_DATA_HOME='" + dataHome + "' QUILLMARK_DEMO_PIN=123456 '" +
                                QUILLMARK_SOURCE_DIR + "/scripts/make-demo-token.sh' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // A Firefox profile that Firefox made where version 153 keeps them.
    const std::string firefox = root.path() + "/home/.config/mozilla/firefox";
    std::filesystem::create_directories(profile());
    std::ofstream(firefox + "/profiles.ini")
        << "[Profile0]\nName=default-esr\nIsRelative=1\nPath=p1.default-esr\nDefault=1\n";
    ASSERT_EQ(std::system(("certutil -N --empty-password -d 'sql:" + profile() + "'").c_str()), 0);
    Program import(root, workerPath(), {"-importRootCACert"}, record,
                   environment({"QUILLMARK_CA_UPDATE_COMMAND=none",
                                "QUILLMARK_CA_STORE_DIR=" + root.path() + "/ca"}));
    ASSERT_EQ(import.wait(120000), 0);
  }

  std::string profile() const {
    return root.path() + "/home/.config/mozilla/firefox/p1.default-esr";
  }

  std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env{
        "XDG_DATA_HOME=" + root.path() + "/home/.local/share",
        // The token is found the way a desktop finds it: the demo token's configuration.
        "SOFTHSM2_CONF=", "QUILLMARK_PKCS11_MODULE=", "QUILLMARK_ROOT_STORES=",
        "QUILLMARK_NSSDB_DIR=", "PCSCLITE_CSOCK_NAME=" + root.path() + "/run/no-pcscd.comm",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + root.path() + "/run/no-bus"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // The exit status and the printed lines.
  std::pair<int, std::vector<std::string>> diagnose(std::vector<std::string> extra = {}) {
    const std::string out = root.path() + "/program-output.txt";
    std::filesystem::remove(out);
    Program worker(root, workerPath(), {"-diagnose"}, record, environment(std::move(extra)));
    int status = worker.wait(60000).value_or(-1);
    std::vector<std::string> lines;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return {status, lines};
  }

  static bool hasLine(const std::vector<std::string>& lines, std::string_view start,
                      std::string_view part) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with(start) && line.find(part) != std::string::npos;
    });
  }

  static std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }

  TempRoot root;
  Record record{root.path() + "/record.txt"};
};

TEST_F(WorkerDiagnoseTest, HealthySetPassesAndEachMissingPieceFailsWithItsVerdict) {
  if (auto foreign = foreignProcesses({"KVLQuillmark", "KVLQuillmarkMonitor"})) {
    GTEST_SKIP() << *foreign;
  }
  ServerProcess server(root);
  ASSERT_TRUE(server.waitServing()) << server.logText();

  auto [status, lines] = diagnose();
  const std::string nssdb = root.path() + "/home/.pki/nssdb";
  EXPECT_EQ(status, 0) << joined(lines);
  EXPECT_TRUE(hasLine(lines, "ok: agent KVLQuillmark runs for this user on port ", "56454"))
      << joined(lines);
  EXPECT_TRUE(hasLine(lines, "ok: NSS database " + nssdb, "trusted")) << joined(lines);
  EXPECT_TRUE(hasLine(lines, "ok: Firefox profile " + profile(), "trusted")) << joined(lines);
  EXPECT_TRUE(hasLine(lines, "ok: PKCS#11 module ",
                      "token \"Quillmark Demo\" shows 1 "
                      "certificate"))
      << joined(lines);
  // Neither is needed by a page; both say what they are and how to mend them.
  EXPECT_TRUE(hasLine(lines, "not running: pcscd", "install pcscd")) << joined(lines);
  EXPECT_TRUE(hasLine(lines, "missing: session bus", "")) << joined(lines);
  EXPECT_TRUE(hasLine(lines, "not running: monitor", "KVLQuillmarkWorker -start")) << joined(lines);

  // Each case breaks one more piece; its own line names it and the check fails.
  struct Case {
    const char* what;
    std::function<void()> breakIt;
    std::vector<std::string> environment;
    std::vector<std::pair<std::string, std::string>> expected;  // start and part of a line
  };
  const std::vector<Case> cases = {
      {"no module",
       [] {},
       {"QUILLMARK_PKCS11_MODULE=" + root.path() + "/none.so"},
       {{"missing: PKCS#11 module " + root.path() + "/none.so", "does not load"}}},
      {"no token",
       [&] {
         std::filesystem::create_directories(root.path() + "/empty-tokens");
         std::ofstream(root.path() + "/empty.conf")
             << "directories.tokendir = " << root.path() << "/empty-tokens\n";
       },
       {"SOFTHSM2_CONF=" + root.path() + "/empty.conf"},
       {{"missing: certificates", "insert the card"}}},
      {"roots removed",
       [&] {
         Program remove(root, workerPath(), {"-removeRootCACert"}, record, environment());
         ASSERT_EQ(remove.wait(60000), 0);
       },
       {},
       {{"untrusted: NSS database " + nssdb, "missing ECC, RSA; add them with "},
        {"untrusted: Firefox profile " + profile(), "-importRootCACert"}}},
      {"server stopped",
       [&] { server.stop(); },
       {},
       {{"not running: agent KVLQuillmark", "KVLQuillmarkWorker -start"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.breakIt();
    auto [brokenStatus, brokenLines] = diagnose(c.environment);
    EXPECT_EQ(brokenStatus, 1) << joined(brokenLines);
    for (const auto& [start, part] : c.expected) {
      EXPECT_TRUE(hasLine(brokenLines, start, part)) << start << "\n" << joined(brokenLines);
    }
  }
}

}  // namespace
}  // namespace qm::test
