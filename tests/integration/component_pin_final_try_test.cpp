// A page cannot spend the card's last PIN try. The real server and component run against a
// PKCS#11 module of the tests (tests/fixtures/flag_token) whose token reports the flags the test
// chooses and records every PIN it is given; this process listens on the monitor's channel as
// the monitor does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server_harness.h"
#include "util/ipc_message.h"

namespace qm::test {
namespace {

// CKF_USER_PIN_COUNT_LOW and CKF_USER_PIN_FINAL_TRY of PKCS#11.
constexpr unsigned long kCountLow = 0x10000;
constexpr unsigned long kFinalTry = 0x20000;

std::atomic<int> finalTryNotices{0};

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(ComponentPinFinalTry, PageCannotSpendTheLastTryAndTheUserIsTold) {
  TempRoot root;
  const std::string tokenState = root.path() + "/flag-token";
  std::vector<std::string> environment;
  for (std::string& entry : root.environment()) {
    if (entry.starts_with("QUILLMARK_COMPONENT_DIR=")) {
      entry = "QUILLMARK_COMPONENT_DIR=" + binDir() + "/components";
    }
    environment.push_back(std::move(entry));
  }
  environment.push_back("QUILLMARK_PKCS11_MODULE=" + binDir() +
                        "/../tests/fixtures/quillmark_flag_token.so");
  environment.push_back("QUILLMARK_FLAG_TOKEN=" + tokenState);

  setenv("XDG_RUNTIME_DIR", (root.path() + "/run").c_str(), 1);
  ipc::receiverSettings().pinFinalTryAction.store([] { ++finalTryNotices; });
  ipc::startReceiver(ipc::kMonitorChannel);

  auto server = platform::ChildProcess::start(binDir() + "/KVLQuillmark", {"0"}, environment,
                                              root.path() + "/server-output.txt");
  ASSERT_TRUE(server);
  bool serving = false;
  for (int waited = 0; !serving && waited < 30000 && server->running(); waited += 50) {
    for (const std::string& line : root.logLines()) {
      serving = serving || line.find("KVLQuillmark initialization: Success") != std::string::npos;
    }
    if (!serving) sleepMs(50);
  }
  ASSERT_TRUE(serving);
  HttpsClient page;
  std::string id = page.open().value("SessionID");
  ASSERT_NE(id, "<none>");
  auto call = [&](std::initializer_list<std::pair<std::string, std::string>> pairs) {
    return page.post(jsonObject(pairs)).result();
  };

  struct Case {
    const char* what;
    unsigned long flags;
    const char* pin;
    const char* result;
    const char* lastError;
    bool tried;
  };
  const Case cases[] = {
      {"wrong PIN, tries left", 0, "9999", "61011", "3002", true},
      {"wrong PIN, few tries left", kCountLow, "9999", "61011", "3002", true},
      // Not even the right PIN is tried: the page cannot know it is right.
      {"last try", kFinalTry, "1234", "61011", "3007", false},
      {"last try, wrong PIN", kCountLow | kFinalTry, "9999", "61011", "3007", false},
      {"right PIN, tries left", 0, "1234", "0", "0", true},
  };
  int notices = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(tokenState) << c.flags;
    std::filesystem::remove(tokenState + ".logins");
    EXPECT_EQ(call({{"SessionId", id},
                    {"FunctionName", "GPKI_VerifyPIN"},
                    {"bPIN", c.pin},
                    {"iFlags", "0"}}),
              c.result);
    EXPECT_EQ(call({{"SessionId", id}, {"FunctionName", "get_lastError"}}), c.lastError);
    EXPECT_EQ(lines(tokenState + ".logins"),
              c.tried ? std::vector<std::string>{c.pin} : std::vector<std::string>{});
    // The server's message is delivered before the page has its answer.
    if (!c.tried) ++notices;
    EXPECT_EQ(finalTryNotices.load(), notices);
  }
  server->requestStop();
  EXPECT_TRUE(server->wait(30000));
}

}  // namespace
}  // namespace qm::test
