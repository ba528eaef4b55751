/*
 * Checks the platform layer's folder, name and file helpers against a temporary root. Most tests
 * are tables: each row sets or unsets environment variables through a ScopedEnvironment, calls one
 * function and compares the exact string it returns. The expected strings fix details callers rely
 * on, such as trailing slashes, fallbacks and which values are ignored. The runtime-folder tests
 * also look at the permissions of the folder and of its parent. The last test drives the
 * whole-file read, write and append helpers through success and failure.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "../fixtures/platform_helper/helper_client.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace qm::platform {
namespace {

using testing::TempRoot;

using ScopedEnv = support::ScopedEnvironment;

TEST(Folders, OverridesAndDefaults) {
  TempRoot root;
  const std::string r = root.path().string();
  // Pairs one variable and value with the function it should affect; the expected string fixes the
  // normalising rule, e.g. r + "/data/" comes back as r + "/data" from commonAppDataFolder, while
  // userTempFolder always ends in a slash.
  struct Case {
    const char* variable;
    // An empty string is a different row from nullopt, yet for QUILLMARK_COMMON_APPDATA both fall
    // back to "/var/lib".
    std::optional<std::string> value;  // nullopt: unset
    std::function<std::string()> folder;
    std::string expected;
  };
  const std::string home = r + "/home";
  // The rows also show values that are ignored: a TMPDIR of exactly "/tmp" gives the runtime
  // folder, and a relative XDG_CONFIG_HOME gives the default under HOME.
  const Case cases[] = {
      {"QUILLMARK_COMMON_APPDATA", r + "/data", commonAppDataFolder, r + "/data"},
      {"QUILLMARK_COMMON_APPDATA", r + "/data/", commonAppDataFolder, r + "/data"},
      {"QUILLMARK_COMMON_APPDATA", std::nullopt, commonAppDataFolder, "/var/lib"},
      {"QUILLMARK_COMMON_APPDATA", "", commonAppDataFolder, "/var/lib"},
      {"TMPDIR", r + "/tmp", userTempFolder, r + "/tmp/"},
      {"TMPDIR", r + "/tmp/", userTempFolder, r + "/tmp/"},
      // Never a shared folder such as /tmp: the user's own runtime folder.
      {"TMPDIR", std::nullopt, userTempFolder, r + "/run/KVLQuillmark/"},
      {"TMPDIR", "/tmp", userTempFolder, r + "/run/KVLQuillmark/"},
      {"XDG_DESKTOP_DIR", r + "/desk", desktopFolder, r + "/desk"},
      {"XDG_DESKTOP_DIR", std::nullopt, desktopFolder, home + "/Desktop"},
      {"HOME", home + "/", homeFolder, home + "/"},
      {"QUILLMARK_DUMP_DIR", r + "/dumps", dumpFolder, r + "/dumps"},
      {"QUILLMARK_DUMP_DIR", std::nullopt, dumpFolder, home + "/.local/state/KVLQuillmark/dumps"},
      {"XDG_STATE_HOME", r + "/state", stateFolder, r + "/state/KVLQuillmark"},
      {"XDG_STATE_HOME", std::nullopt, defaultLogFile,
       home + "/.local/state/KVLQuillmark/ZDLog.log"},
      {"XDG_STATE_HOME", r + "/state", defaultLogFile, r + "/state/KVLQuillmark/ZDLog.log"},
      {"XDG_RUNTIME_DIR", r + "/run", sessionAreaFolder, r + "/run/KVLQuillmark/Tempfile"},
      {"QUILLMARK_COMPONENT_DIR", r + "/comp", componentFolder, r + "/comp"},
      {"QUILLMARK_COMPONENT_DIR", std::nullopt, componentFolder, programFolder() + "/components"},
      {"XDG_RUNTIME_DIR", r + "/run", ensureRuntimeFolder, r + "/run/KVLQuillmark"},
      {"XDG_CONFIG_HOME", r + "/conf/", configFolder, r + "/conf/KVLQuillmark"},
      {"XDG_CONFIG_HOME", std::nullopt, configFolder, home + "/.config/KVLQuillmark"},
      {"XDG_CONFIG_HOME", "relative/conf", configFolder, home + "/.config/KVLQuillmark"},
  };
  for (const auto& c : cases) {
    // A new ScopedEnv for each row, so every row starts from the same base and no row's value
    // reaches the next.
    ScopedEnv env;
    env.set("HOME", home).set("XDG_RUNTIME_DIR", r + "/run");
    // The state and config variables are unset so their defaults come from the HOME set just
    // above, e.g. home + "/.config/KVLQuillmark".
    env.set("XDG_STATE_HOME", std::nullopt).set("XDG_CONFIG_HOME", std::nullopt);
    // Set last, so a row may override the base, as the HOME row does with home + "/".
    env.set(c.variable, c.value);
    EXPECT_EQ(c.folder(), c.expected) << c.variable << "=" << c.value.value_or("(unset)");
  }
  // No variable feeds this one: the answer is fixed.
  EXPECT_EQ(windowsFolder(), "/etc");
}

// The download folder: XDG_DOWNLOAD_DIR of user-dirs.dirs in the config folder, as
// xdg-user-dirs writes it, when it is "$HOME/..." or absolute; ~/Downloads otherwise.
TEST(Folders, DownloadFolderFollowsUserDirs) {
  TempRoot root;
  const std::string r = root.path().string();
  const std::string home = r + "/home";
  struct Case {
    std::optional<std::string> userDirs;  // nullopt: no file
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, home + "/Downloads"},
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Herunterladen\"\n",
       home + "/Herunterladen"},
      {"XDG_DOWNLOAD_DIR=\"/data/dl/\"", "/data/dl"},
      {"  XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"\n", home + "/My \"Files\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", home + "/b"},
      // Not honoured: relative, other variables, unquoted, unterminated, switched off ($HOME
      // itself), a step out of the folder, a commented line.
      {"XDG_DOWNLOAD_DIR=\"Downloads2\"", home + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$XDG_DATA_HOME/dl\"", home + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=$HOME/dl", home + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/dl", home + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"", home + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/../other\"", home + "/Downloads"},
      {"#XDG_DOWNLOAD_DIR=\"/data/dl\"", home + "/Downloads"},
  };
  // The whole table runs twice, once with XDG_CONFIG_HOME pointing at r + "/conf" and once unset,
  // so user-dirs.dirs must be found in the default home + "/.config" too.
  for (const std::string& config : {r + "/conf", home + "/.config"}) {
    ScopedEnv env;
    env.set("HOME", home);
    // Both branches are built as std::optional so that the conditional has a single type.
    env.set("XDG_CONFIG_HOME", config == r + "/conf" ? std::optional(config) : std::nullopt);
    for (const Case& c : cases) {
      // Clears the previous row's file; a row with no text then tests the missing-file fallback.
      std::filesystem::remove_all(config);
      if (c.userDirs) {
        std::filesystem::create_directories(config);
        writeTextFile(config + "/user-dirs.dirs", *c.userDirs);
      }
      EXPECT_EQ(downloadFolder(), c.expected) << config << ": " << c.userDirs.value_or("(none)");
    }
  }
}

// The desktop: $XDG_DESKTOP_DIR, else the same user-dirs.dirs reader as the download folder,
// else ~/Desktop; a translated desktop is found where it is and no ~/Desktop is made.
TEST(Folders, DesktopFolderFollowsTheEnvironmentThenUserDirs) {
  TempRoot root;
  const std::string r = root.path().string();
  const std::string home = r + "/home";
  const std::string config = home + "/.config";
  struct Case {
    std::optional<std::string> variable;  // XDG_DESKTOP_DIR; nullopt: unset
    std::optional<std::string> userDirs;  // nullopt: no file
    std::string expected;
  };
  // Unlike the download folder, "$HOME/" is honoured here and yields the home itself, while "/" is
  // refused; non-ASCII bytes pass through unchanged apart from the trailing slash being dropped.
  const Case cases[] = {
      {std::nullopt, "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOWNLOAD_DIR=\"$HOME/dl\"\n",
       home + "/Schreibtisch"},
      {std::nullopt, "XDG_DESKTOP_DIR=\"/data/\xe6\xa1\x8c\xe9\x9d\xa2/\"", "/data/\xe6\xa1\x8c\xe9\x9d\xa2"},
      // "$HOME" itself: the home is the desktop.
      {std::nullopt, "XDG_DESKTOP_DIR=\"$HOME/\"", home},
      {r + "/desk", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"", r + "/desk"},
      {std::nullopt, std::nullopt, home + "/Desktop"},
      {std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOME/dl\"", home + "/Desktop"},
      {std::nullopt, "XDG_DESKTOP_DIR=\"Schreibtisch\"", home + "/Desktop"},
      {std::nullopt, "XDG_DESKTOP_DIR=\"/\"", home + "/Desktop"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("HOME", home).set("XDG_CONFIG_HOME", std::nullopt).set("XDG_DESKTOP_DIR", c.variable);
    // Removing the whole home clears both the previous user-dirs.dirs and any Desktop folder, so
    // the check below sees only what desktopFolder made.
    std::filesystem::remove_all(home);
    if (c.userDirs) {
      std::filesystem::create_directories(config);
      writeTextFile(config + "/user-dirs.dirs", *c.userDirs);
    }
    EXPECT_EQ(desktopFolder(), c.expected) << c.userDirs.value_or("(none)");
    // This holds even in the rows that expect home + "/Desktop": the path is returned but not
    // created.
    EXPECT_FALSE(std::filesystem::exists(home + "/Desktop"));
  }
}

TEST(Folders, RuntimeFolderIsMadePrivate) {
  TempRoot root;
  ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", root / "run");
  const std::string folder = ensureRuntimeFolder();
  ASSERT_EQ(folder, root / "run/KVLQuillmark");
  // Only the owner may enter, read or write: mode 0700.
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // With no XDG_RUNTIME_DIR the answer depends on the machine, so any of three fallbacks is
  // accepted, provided the folder exists.
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  const std::string fallback = ensureRuntimeFolder();
  EXPECT_TRUE(fallback.starts_with("/tmp/KVLQuillmark-") ||
              fallback == "/run/user/" + std::to_string(::geteuid()) + "/KVLQuillmark" ||
              fallback == stateFolder() + "/run")
      << fallback;
  EXPECT_TRUE(folderExists(fallback));
}

// A private folder is only as safe as the folder that holds it: where others may rename or
// replace entries (writable by them and not sticky), the state folder's run folder is used.
TEST(Folders, RuntimeFolderInAPlaceOthersMayWriteIsRefused) {
  TempRoot root;
  ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", root / "run");
  env.set("XDG_STATE_HOME", root / "state");
  namespace fs = std::filesystem;
  struct Case {
    fs::perms parent;
    bool used;
  };
  // 0755 is used, 0777 and 0770 are refused because others can write without the sticky bit, and
  // 0777 with the sticky bit is used.
  const Case cases[] = {
      {fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
           fs::perms::others_read | fs::perms::others_exec,
       true},
      {fs::perms::all, false},
      {fs::perms::owner_all | fs::perms::group_all, false},
      {fs::perms::all | fs::perms::sticky_bit, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.parent));
    // The run folder is re-permissioned on each row and ensureRuntimeFolder is called again, so
    // its choice and refusedRuntimeFolder follow the parent's current mode.
    fs::create_directories(root / "run");
    fs::permissions(root / "run", c.parent);
    const std::string folder = ensureRuntimeFolder();
    if (c.used) {
      EXPECT_EQ(folder, root / "run/KVLQuillmark");
      EXPECT_EQ(refusedRuntimeFolder(), "");
    } else {
      EXPECT_EQ(folder, root / "state/KVLQuillmark/run");
      EXPECT_EQ(refusedRuntimeFolder(), root / "run/KVLQuillmark");
    }
  }
  // The last row left run writable by all; it is set back to owner-only here.
  fs::permissions(root / "run", fs::perms::owner_all);
}

// Gives moduleFolder an address that lies in the test program.
void anchorInThisProgram() {}

TEST(Folders, ProgramModuleAndSystem) {
  // The test programs are built into <build>/tests, next to <build>/bin.
  const auto expected = std::filesystem::weakly_canonical(QUILLMARK_BIN_DIR "/../tests");
  EXPECT_EQ(programFolder(), expected.string());
  EXPECT_EQ(moduleFolder(reinterpret_cast<const void*>(&anchorInThisProgram)), programFolder());
  const std::string system = systemFolder();
  // fopen lies in the C library, so its folder is the system folder, which must hold libc.so.6.
  EXPECT_EQ(moduleFolder(reinterpret_cast<const void*>(&std::fopen)), system);
  EXPECT_TRUE(fileTest(system + "/libc.so.6")) << system;
  // A null address belongs to no module and gives an empty string.
  EXPECT_EQ(moduleFolder(nullptr), "");
}

TEST(Folders, UserName) {
  auto name = userName();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
}

TEST(Names, WindowsNamesTranslated) {
  struct Case {
    std::function<std::string(std::string_view)> translate;
    const char* in;
    const char* out;
  };
  // nativePath turns backslashes into slashes; executableName drops one trailing ".exe" in any
  // case ("a.exe.exe" keeps one, ".exe" leaves nothing); libraryName swaps ".dll" for ".so" in any
  // case and leaves other names alone.
  const Case cases[] = {
      {nativePath, "C:\\tmp\\x", "C:/tmp/x"},
      {nativePath, "a/b", "a/b"},
      {executableName, "KVLQuillmark.exe", "KVLQuillmark"},
      {executableName, "KVLQuillmarkWorker.EXE", "KVLQuillmarkWorker"},
      {executableName, "a.exe.exe", "a.exe"},
      {executableName, "exe", "exe"},
      {executableName, ".exe", ""},
      {libraryName, "KVLZDGPKICryptATLAdapter.dll", "KVLZDGPKICryptATLAdapter.so"},
      {libraryName, "advapi32.DLL", "advapi32.so"},
      {libraryName, "plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.translate(c.in), c.out) << c.in;
}

TEST(Files, TestsReadsAndWrites) {
  TempRoot root;
  const std::string file = root / "a.txt";
  const std::string folder = root.path().string();
  EXPECT_FALSE(fileTest(file));
  EXPECT_FALSE(fileTest(folder));
  EXPECT_FALSE(fileTest(""));
  std::filesystem::create_symlink(root / "loop-b", root / "loop-a");
  std::filesystem::create_symlink(root / "loop-a", root / "loop-b");
  // The two links point at each other, so examining the path fails; fileTest reports false rather
  // than an error.
  EXPECT_FALSE(fileTest(root / "loop-a")) << "a path that cannot be examined is no file";
  EXPECT_TRUE(folderExists(folder));
  EXPECT_FALSE(folderExists(file));
  EXPECT_FALSE(readTextFile(file));
  EXPECT_FALSE(readTextFile(folder));
  EXPECT_FALSE(fileSize(folder));

  ASSERT_TRUE(writeTextFile(file, "first line\nsecond\n"));
  EXPECT_TRUE(fileTest(file));
  // 18 bytes: "first line\n" is 11 and "second\n" is 7.
  EXPECT_EQ(fileSize(file), 18u);
  ASSERT_TRUE(writeTextFile(file, "short"));
  EXPECT_EQ(readTextFile(file), "short") << "truncated";
  // The explicit length 5 keeps the leading NUL byte, which a plain C string would end at; the
  // file is then 10 bytes.
  ASSERT_TRUE(appendToFile(file, std::string_view("\0tail", 5)));
  EXPECT_EQ(readTextFile(file), std::string("short\0tail", 10));
  // Appending creates a file that does not exist yet.
  ASSERT_TRUE(appendToFile(root / "new.log", "x"));
  EXPECT_EQ(readTextFile(root / "new.log"), "x");
  ASSERT_TRUE(writeTextFile(root / "empty", ""));
  EXPECT_EQ(readTextFile(root / "empty"), "");

  // The parent folder "missing" does not exist, and the write is not expected to create it.
  EXPECT_FALSE(writeTextFile(root / "missing/x", "t"));
  EXPECT_FALSE(writeTextFile(folder, "t"));
  EXPECT_FALSE(appendToFile(folder, "t"));
  EXPECT_FALSE(writeTextFile("", "t"));
}

}  // namespace
}  // namespace qm::platform
