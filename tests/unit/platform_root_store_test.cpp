// Where the user's Firefox profiles are found: small homes laid out as each kind of Firefox
// leaves them.
#include "platform/root_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "temp_root.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary root whose path, ending in a slash, is the home passed to
// firefoxProfileFolders.
class FirefoxProfiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash matters: every path here is built by plain concatenation, home_ + file.
    home_ = root_.path().string() + "/";
    // Unset so the XDG folder is home_ + ".config"; the link test sets it itself.
    root_.setEnv("XDG_CONFIG_HOME", std::nullopt);
  }

  void write(const std::string& file, const std::string& text) {
    fs::create_directories(fs::path(home_ + file).parent_path());
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // lookup reads it.
    std::ofstream(home_ + file) << text;
  }

  support::TempRoot root_{"ff"};
  std::string home_;
};

TEST_F(FirefoxProfiles, EveryPlaceAndEveryListIsRead) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // relative to the home
    std::vector<std::string> expected;  // relative to the home; "/abs" stays absolute
  };
  // Results keep a fixed order: the XDG folder, then .mozilla, then snap. Within one list the
  // order of the file is kept, so Profile1 comes before Profile0. Install defaults join the
  // profiles and appear only once. Only Profile sections with a Path count, so [General] and
  // Path-less sections give nothing.
  const std::vector<Case> cases = {
      {"no Firefox", {}, {}},
      {"a new ESR: XDG folder only",
       {{".config/mozilla/firefox/profiles.ini",
         "[Install4F96D1932A9F858E]\nDefault=ab12.default-esr\nLocked=1\n\n"
         "[Profile0]\nName=default-esr\nIsRelative=1\nPath=ab12.default-esr\nDefault=1\n\n"
         "[General]\nStartWithLastProfile=1\nVersion=2\n"}},
       {".config/mozilla/firefox/ab12.default-esr"}},
      {"classic folder with an absolute profile and CRLF lines",
       {{".mozilla/firefox/profiles.ini",
         "[Profile1]\r\nName=work\r\nIsRelative=0\r\nPath=/srv/work-profile\r\n\r\n"
         "[Profile0]\r\nName=default\r\nIsRelative=1\r\nPath=x.default\r\n"}},
       {"/srv/work-profile", ".mozilla/firefox/x.default"}},
      {"installs.ini names a default profiles.ini does not list",
       {{".mozilla/firefox/profiles.ini", "[Profile0]\nPath=a.default\n"},
        {".mozilla/firefox/installs.ini", "[308046B0AF4A39CB]\nDefault=b.default-release\n"}},
       {".mozilla/firefox/a.default", ".mozilla/firefox/b.default-release"}},
      {"snap with an install default that is also a profile (once)",
       {{"snap/firefox/common/.mozilla/firefox/profiles.ini",
         "[InstallABC]\nDefault=s.default\n[Profile0]\nPath=s.default\n"}},
       {"snap/firefox/common/.mozilla/firefox/s.default"}},
      {"all three at once, in order",
       {{"snap/firefox/common/.mozilla/firefox/profiles.ini", "[Profile0]\nPath=s\n"},
        {".mozilla/firefox/profiles.ini", "[Profile0]\nPath=m\n"},
        {".config/mozilla/firefox/profiles.ini", "[Profile0]\nPath=c\n"}},
       {".config/mozilla/firefox/c", ".mozilla/firefox/m",
        "snap/firefox/common/.mozilla/firefox/s"}},
      {"sections without a path and stray lines are passed over",
       {{".mozilla/firefox/profiles.ini",
         "junk "
         "line\n[General]\nPath=not-a-profile\n[Profile0]\nName=empty\n[Profile1]\nPath=ok\n"}},
       {".mozilla/firefox/ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds the home from nothing, so no file from an earlier case is read.
    fs::remove_all(home_);
    fs::create_directories(home_);
    for (const auto& [file, text] : c.files) write(file, text);
    std::vector<std::string> expected;
    for (const std::string& path : c.expected) {
      // Relative expectations are put under the home, while absolute ones such as
      // "/srv/work-profile" stay as they are.
      expected.push_back(path.starts_with("/") ? path : home_ + path);
    }
    EXPECT_EQ(firefoxProfileFolders(home_), expected);
  }
}

TEST_F(FirefoxProfiles, XdgConfigHomeAndALinkedFolderCountOnce) {
  // The XDG folder moved elsewhere, and the classic folder a link to it (as some setups make).
  const std::string config = home_ + "elsewhere";
  write("elsewhere/mozilla/firefox/profiles.ini", "[Profile0]\nPath=p\n");
  fs::create_directories(home_ + ".mozilla");
  // .mozilla/firefox is a link to the moved XDG folder, so both places lead to the same
  // profiles.ini.
  fs::create_directory_symlink(config + "/mozilla/firefox", home_ + ".mozilla/firefox");
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // With XDG_CONFIG_HOME set, the profile is reported once, under the XDG path, although the link
  // reaches it too.
  EXPECT_EQ(firefoxProfileFolders(home_), std::vector<std::string>{config + "/mozilla/firefox/p"});
  ::unsetenv("XDG_CONFIG_HOME");
  // Once XDG_CONFIG_HOME is unset, only the classic place finds it, and the path is reported
  // through the link, not resolved.
  EXPECT_EQ(firefoxProfileFolders(home_), std::vector<std::string>{home_ + ".mozilla/firefox/p"});
  // An empty home gives no folders at all.
  EXPECT_TRUE(firefoxProfileFolders("").empty());
}

}  // namespace
}  // namespace qm::platform
