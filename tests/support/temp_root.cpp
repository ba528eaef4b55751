/*
 * Gives each test or test program its own folder and environment. ScopedEnvironment saves every
 * variable's earlier value before it sets or removes that variable, and puts the values back in
 * reverse order when it is destroyed. The log settings helpers build the INI text the log writer
 * reads and write it into a folder. TempRoot makes a randomly named folder and owns a
 * ScopedEnvironment for its variables. When it goes, it keeps the folder if it was kept, if the
 * outcome failed or if QUILLMARK_KEEP_TEST_ROOT is set, and removes it otherwise.
 */
#include "temp_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "util/diag.h"
#include "util/zdlog.h"

namespace qm::support {

namespace fs = std::filesystem;

ScopedEnvironment::~ScopedEnvironment() {
  // Restoring from the end matters when a name was set twice: its second saved entry holds the
  // first new value, so walking back leaves the value from before the first set.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

ScopedEnvironment& ScopedEnvironment::set(const std::string& name,
                                          const std::optional<std::string>& value) {
  // The old value is copied into the saved list before setenv runs, since the pointer getenv
  // returns need not stay valid after the variable changes.
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
  return *this;
}

std::string logSettingsText(const fs::path& logFile, int level) {
  std::ostringstream text;
  // For logFile /tmp/r/a.log and level 5, this gives three lines: the section header, the file key
  // followed by =/tmp/r/a.log, and the level key followed by =5.
  text << '[' << zdlog::kIniSection << "]\n"
       << zdlog::kLogFileKey << '=' << logFile.string() << '\n'
       << zdlog::kLogLevelKey << '=' << level << '\n';
  return text.str();
}

fs::path writeLogSettings(const fs::path& folder, const fs::path& logFile, int level) {
  fs::create_directories(folder);
  const fs::path file = folder / diag::kLogSettingsFile;
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete when its path is returned; a failed write is not reported.
  std::ofstream(file) << logSettingsText(logFile, level);
  return file;
}

TempRoot::TempRoot(std::string_view tag, std::initializer_list<const char*> folders) {
  std::random_device random;
  std::ostringstream name;
  // Two draws from random_device, written in hex, make it unlikely that two runs on one machine
  // pick the same folder.
  name << "quillmark-" << tag << '-' << std::hex << random() << random();
  path_ = fs::temp_directory_path() / name.str();
  fs::create_directories(path_);
  for (const char* folder : folders) fs::create_directories(path_ / folder);
}

TempRoot::~TempRoot() {
  // Inside a test its own outcome counts; a program-wide root (an environment) looks at the run.
  const ::testing::UnitTest* run = ::testing::UnitTest::GetInstance();
  // current_test_info is non-null only while a test body runs; a root that outlives the tests
  // falls back to the whole run's outcome.
  const bool failed =
      run->current_test_info() != nullptr ? ::testing::Test::HasFailure() : run->Failed();
  if (keep_ || failed || std::getenv("QUILLMARK_KEEP_TEST_ROOT") != nullptr) {
    std::fprintf(stderr, "test root kept: %s\n", path_.c_str());
    return;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void TempRoot::setFolder(const std::string& name, const std::string& folder) {
  fs::create_directories(path_ / folder);
  setEnv(name, (path_ / folder).string());
}

fs::path TempRoot::writeLogSettings(const std::string& settingsFolder, const std::string& logFile,
                                    int level) const {
  // Only the log file's parent is made here; the settings folder is created by the free
  // writeLogSettings.
  fs::create_directories((path_ / logFile).parent_path());
  return support::writeLogSettings(path_ / settingsFolder, path_ / logFile, level);
}

}  // namespace qm::support
