// The tests' temporary root: what it sets comes back, its log settings are what the log writer
// reads, and it goes away unless kept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "temp_root.h"
#include "util/zdlog.h"

namespace qm::support {
namespace {

namespace fs = std::filesystem;

// Tells unset from empty: nullopt only when the variable does not exist.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

TEST(TestSupport, EnvironmentComesBackAsItWasEvenWhenAVariableIsSetTwice) {
  ::setenv("QM_SUPPORT_SET", "before", 1);
  ::unsetenv("QM_SUPPORT_UNSET");
  {
    ScopedEnvironment environment;
    // Setting the same variable twice must still restore the value from before the first set;
    // std::nullopt unsets the variable.
    environment.set("QM_SUPPORT_SET", "first").set("QM_SUPPORT_SET", std::nullopt);
    environment.set("QM_SUPPORT_UNSET", "now");
    EXPECT_EQ(variable("QM_SUPPORT_SET"), std::nullopt);
    EXPECT_EQ(variable("QM_SUPPORT_UNSET"), "now");
  }
  EXPECT_EQ(variable("QM_SUPPORT_SET"), "before");
  EXPECT_EQ(variable("QM_SUPPORT_UNSET"), std::nullopt);
  ::unsetenv("QM_SUPPORT_SET");
}

TEST(TestSupport, LogSettingsAreWhatTheLogWriterReads) {
  TempRoot root("support");
  // Returns the settings file's path; the log file value is the full path under the root, and the
  // level is stored as text.
  const fs::path file = root.writeLogSettings("tmp", "log/x.log", 4);
  std::string value;
  ASSERT_EQ(zdlog::readIniValue(zdlog::kLogFileKey, value, zdlog::kLogFileSize, file),
            zdlog::kIniOk);
  EXPECT_EQ(value, root / "log/x.log");
  ASSERT_EQ(zdlog::readIniValue(zdlog::kLogLevelKey, value, 16, file), zdlog::kIniOk);
  EXPECT_EQ(value, "4");
  // Writing the settings also creates the log folder.
  EXPECT_TRUE(fs::is_directory(root.path() / "log"));
}

TEST(TestSupport, RootGoesUnlessKept) {
  fs::path gone, kept;
  {
    TempRoot root("support", {"a/b"});
    gone = root.path();
    EXPECT_TRUE(fs::is_directory(gone / "a/b"));
    root.setFolder("QM_SUPPORT_FOLDER", "c");
    // setFolder points the variable at a folder under the root, and the variable is restored
    // together with the root.
    EXPECT_EQ(variable("QM_SUPPORT_FOLDER"), root / "c");
  }
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_EQ(variable("QM_SUPPORT_FOLDER"), std::nullopt);
  {
    TempRoot root("support");
    kept = root.path();
    // keep() leaves the folder on disk, so the test removes it itself.
    root.keep();
  }
  EXPECT_TRUE(fs::exists(kept));
  fs::remove_all(kept);
}

}  // namespace
}  // namespace qm::support
