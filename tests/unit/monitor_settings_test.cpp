/*
 * Checks where the configuration folder and settings file are placed, how the three on/off
 * settings are read from text and written back, and how saving behaves when the file's place is
 * taken. Each test builds a MonitorRoot first, which points HOME, TMPDIR and XDG_CONFIG_HOME into
 * a private folder, so Settings::defaultPath and platform::configFolder resolve there. A Settings
 * object is used in the order load, then get, flip or save. The tests expect load to fill missing
 * keys with defaults and rewrite the file in a fixed key order. They expect each flip to save the
 * whole file, and a save to put a new file in place rather than write into whatever stands at the
 * path.
 */
#include "monitor/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "monitor_test_support.h"
#include "platform/config_folder.h"
#include "platform/files.h"

namespace qm::monitor {
namespace {

namespace fs = std::filesystem;
using testing::MonitorRoot;

// The text that a save of the default values produces: always these three keys, in this order,
// each ended by "\n". Cases expect it whenever load had to supply every value itself.
constexpr char kDefaults[] = "isScreenShot=false\nsilentmode=false\nautocheckupdate=true\n";

TEST(ConfigFolder, FollowsTheBaseDirectoryRules) {
  MonitorRoot root;
  // MonitorRoot has set XDG_CONFIG_HOME to the root's "config", so that absolute path is used. The
  // false argument only asks for the path; the true call further down also creates the folder.
  EXPECT_EQ(platform::configFolder(false), root / "config/KVLQuillmark");
  // A relative XDG_CONFIG_HOME is ignored; the home's .config is used instead.
  root.setEnv("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(platform::configFolder(false), root / "home/.config/KVLQuillmark");
  // With the variable unset, the file's path falls back to the home's .config, just as it does for
  // the relative value.
  root.setEnv("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(Settings::defaultPath(), root / "home/.config/KVLQuillmark/KVLQuillmarkConfig");

  const std::string made = platform::configFolder(true);
  ASSERT_EQ(made, root / "home/.config/KVLQuillmark");
  // The folder is made with owner_all only (0700), so group and others get no access to the
  // settings.
  EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all);

  // A file where the folder should be is no configuration folder.
  fs::remove_all(made);
  // A regular file now stands at the folder's path, so configFolder(true) must report failure with
  // an empty string instead of the path.
  std::ofstream(made) << "x";
  EXPECT_EQ(platform::configFolder(true), "");
}

TEST(MonitorSettings, LoadRules) {
  // content nullopt means no file is written before load. An empty fileAfter means the file must
  // still hold content byte for byte afterwards.
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool screenShot, silent, autoCheck;
    std::string fileAfter;  // empty: unchanged
  };
  // Traces: "only silent mode" reads silentmode=true and takes the defaults false and true for the
  // others, then rewrites all three keys in order. The CRLF, reordered file is left as it is
  // because every key is present. In "false before true" isScreenShot holds both words, so it
  // reads false, and "silentmode=truex" still contains "silentmode=true", so it reads true. yes,
  // TRUE and 0 count as neither word, so defaults apply.
  const Case cases[] = {
      {"no file", std::nullopt, false, false, true, kDefaults},
      {"empty file", "", false, false, true, kDefaults},
      {"only silent mode", "silentmode=true", false, true, true,
       "isScreenShot=false\nsilentmode=true\nautocheckupdate=true\n"},
      // A missing first key must not lose the values that follow it.
      {"only update check", "autocheckupdate=false\n", false, false, false,
       "isScreenShot=false\nsilentmode=false\nautocheckupdate=false\n"},
      {"complete, kept as it is",
       "autocheckupdate=false\r\nisScreenShot=true\r\nsilentmode=true\r\n", true, true, false, ""},
      // "false" wins wherever it stands; the search is a plain substring search.
      {"false before true",
       "isScreenShot=true isScreenShot=false silentmode=truex "
       "autocheckupdate=true",
       false, true, true, ""},
      {"bad values", "isScreenShot=yes\nsilentmode=TRUE\nautocheckupdate=0\n", false, false, true,
       kDefaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case, so no settings file from an earlier case is seen.
    MonitorRoot root;
    const std::string path = Settings::defaultPath();
    if (c.content) {
      fs::create_directories(fs::path(path).parent_path());
      // Binary mode keeps the "\r\n" of the complete case exactly as written.
      std::ofstream(path, std::ios::binary) << *c.content;
    }
    Settings settings;
    settings.load();
    EXPECT_EQ(settings.get(Setting::kScreenShot), c.screenShot);
    EXPECT_EQ(settings.get(Setting::kSilentMode), c.silent);
    EXPECT_EQ(settings.get(Setting::kAutoCheckUpdate), c.autoCheck);
    // An empty fileAfter only occurs in cases that have content, so the dereference there always
    // has a value.
    EXPECT_EQ(platform::readTextFile(path), c.fileAfter.empty() ? *c.content : c.fileAfter);
  }
}

TEST(MonitorSettings, EachFlipSavesTheWholeFile) {
  MonitorRoot root;
  Settings settings;
  settings.load();
  // Taken after load, which has already written the default file at this path.
  const std::string path = settings.path();
  // flip returns the new value: silent mode goes from its default false to true.
  EXPECT_TRUE(settings.flip(Setting::kSilentMode));
  EXPECT_EQ(platform::readTextFile(path),
            "isScreenShot=false\nsilentmode=true\nautocheckupdate=true\n");
  EXPECT_TRUE(settings.flip(Setting::kScreenShot));
  // The update check starts as true, so flipping it returns false.
  EXPECT_FALSE(settings.flip(Setting::kAutoCheckUpdate));
  EXPECT_EQ(platform::readTextFile(path),
            "isScreenShot=true\nsilentmode=true\nautocheckupdate=false\n");
  EXPECT_FALSE(settings.flip(Setting::kSilentMode));
  EXPECT_EQ(platform::readTextFile(path),
            "isScreenShot=true\nsilentmode=false\nautocheckupdate=false\n");

  // A second monitor start reads what the first one saved; no temporary file is left behind.
  Settings again;
  again.load();
  EXPECT_TRUE(again.get(Setting::kScreenShot));
  EXPECT_FALSE(again.get(Setting::kSilentMode));
  EXPECT_FALSE(again.get(Setting::kAutoCheckUpdate));
  // The folder holds exactly one entry, the settings file itself.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(fs::path(path).parent_path()), fs::directory_iterator()),
      1);
}

TEST(MonitorSettings, ReplacesALinkInsteadOfWritingThroughIt) {
  MonitorRoot root;
  const std::string target = root / "elsewhere";
  std::ofstream(target) << "keep";
  Settings settings;
  fs::create_directories(fs::path(settings.path()).parent_path());
  // The settings path is now a link to a file outside the configuration folder.
  fs::create_symlink(target, settings.path());
  // The save succeeds by putting a regular file where the link was. The link's target keeps
  // "keep", and the new file holds the defaults, since nothing was loaded.
  EXPECT_TRUE(settings.save());
  EXPECT_EQ(platform::readTextFile(target), "keep");
  EXPECT_FALSE(fs::is_symlink(settings.path()));
  EXPECT_EQ(platform::readTextFile(settings.path()), kDefaults);
}

TEST(MonitorSettings, UnwritableFileKeepsTheValuesInMemory) {
  MonitorRoot root;
  // A folder in the file's place cannot be replaced by rename.
  Settings settings(root / "config/KVLQuillmarkConfig");
  // The "inside" entry keeps a non-empty folder at the settings path.
  fs::create_directories(settings.path() + "/inside");
  // Loading from a folder still leaves the default values in memory.
  settings.load();
  EXPECT_FALSE(settings.save());
  // flip still returns and keeps the new value even though the save behind it fails.
  EXPECT_TRUE(settings.flip(Setting::kScreenShot));
  EXPECT_TRUE(settings.get(Setting::kScreenShot));
  EXPECT_TRUE(fs::is_directory(settings.path()));
  // Nothing of the failed writes stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "config"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace qm::monitor
