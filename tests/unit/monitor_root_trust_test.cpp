// The monitor's offer of the roots to each of the user's browser stores, with the real worker
// and certutil in a private home.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "monitor/root_trust.h"
#include "temp_root.h"

namespace qm::monitor {
namespace {

namespace fs = std::filesystem;

std::string listing(const std::string& database) {
  std::string command = "/usr/bin/certutil -L -d sql:" + database + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 512> buffer{};
  while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) {
    out += buffer.data();
  }
  return out;
}

class RootTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/certutil")) GTEST_SKIP() << "needs certutil";
    root = temp_.path();
    fs::create_directories(root / "config");
    // The worker is a child of this process and takes these.
    temp_.setFolder("HOME", "home");
    temp_.setFolder("TMPDIR", "tmp");
    temp_.setEnv("XDG_RUNTIME_DIR", (root / "run").string());
    for (const char* name :
         {"QUILLMARK_NSSDB_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "SUDO_USER"}) {
      temp_.setEnv(name, std::nullopt);
    }
    offer.worker = std::string(QUILLMARK_BIN_DIR) + "/KVLQuillmarkWorker";
    offer.markerFolder = (root / "config").string();
    offer.notice = [this](const std::string& text) { notices.push_back(text); };
  }

  support::TempRoot temp_{"roots"};
  fs::path root;
  RootTrustOffer offer;
  std::vector<std::string> notices;
};

TEST_F(RootTrustTest, EachStoreIsOfferedOnceAndStoresThatAppearLaterAreOfferedThen) {
  const std::string database = (root / "home" / ".pki" / "nssdb").string();
  ASSERT_TRUE(offerRootCertificates(offer));
  std::string roots = listing(database);
  EXPECT_NE(roots.find("Quillmark Local Root CA (ECC)"), std::string::npos) << roots;
  EXPECT_NE(roots.find("Quillmark Local Root CA (RSA)"), std::string::npos) << roots;
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], rootsAddedNotice(2));

  // The user removes them: the next start leaves them removed and runs no worker.
  fs::remove_all(root / "home" / ".pki");
  EXPECT_FALSE(offerRootCertificates(offer));
  EXPECT_FALSE(fs::exists(root / "home" / ".pki"));

  // Firefox runs for the first time (its profile under the XDG folder): the next start adds the
  // roots there, and there only.
  const fs::path firefox = root / "home" / ".config" / "mozilla" / "firefox";
  fs::create_directories(firefox / "p.default-esr");
  std::ofstream(firefox / "profiles.ini") << "[Profile0]\nPath=p.default-esr\n";
  ASSERT_EQ(std::system(("/usr/bin/certutil -N --empty-password -d sql:" +
                         (firefox / "p.default-esr").string())
                            .c_str()),
            0);
  EXPECT_TRUE(offerRootCertificates(offer));
  roots = listing((firefox / "p.default-esr").string());
  EXPECT_NE(roots.find("Quillmark Local Root CA (RSA)"), std::string::npos) << roots;
  EXPECT_FALSE(fs::exists(root / "home" / ".pki"));
  EXPECT_EQ(notices.size(), 2u);
  EXPECT_FALSE(offerRootCertificates(offer));
}

TEST_F(RootTrustTest, TrustedStoresGetNoNoticeAndAFailedWorkerStillMarksTheOffer) {
  // Already trusted (the first offer added them): a new marker folder, no second notice.
  ASSERT_TRUE(offerRootCertificates(offer));
  notices.clear();
  offer.markerFolder = (root / "config2").string();
  fs::create_directories(offer.markerFolder);
  EXPECT_TRUE(offerRootCertificates(offer));
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(fs::exists(fs::path(offer.markerFolder) / kRootsOfferedMarker));

  // No worker: nothing shown, but asked only once.
  offer.worker = (root / "missing" / "KVLQuillmarkWorker").string();
  offer.markerFolder = (root / "config3").string();
  fs::create_directories(offer.markerFolder);
  EXPECT_TRUE(offerRootCertificates(offer));
  EXPECT_TRUE(notices.empty());
  EXPECT_FALSE(offerRootCertificates(offer));
}

TEST_F(RootTrustTest, AMarkerThatIsALinkCountsAsPresentAndIsLeftAlone) {
  fs::create_symlink(root / "elsewhere", root / "config" / kRootsOfferedMarker);
  EXPECT_FALSE(offerRootCertificates(offer));
  EXPECT_FALSE(fs::exists(root / "elsewhere"));
  EXPECT_FALSE(fs::exists(root / "home" / ".pki"));
}

TEST(RootTrustTexts, EachLanguageHasItsNotice) {
  for (int language : {1, 2, 4, 8}) EXPECT_STRNE(rootsAddedNotice(language), "");
  EXPECT_STREQ(rootsAddedNotice(99), rootsAddedNotice(2));
}

}  // namespace
}  // namespace qm::monitor
