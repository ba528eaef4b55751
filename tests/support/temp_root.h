// A private temporary root for one test or one test program: a fresh folder, environment
// variables set for its life and put back afterwards, and the log settings file the programs
// read. The folder is removed at the end unless something failed (or QUILLMARK_KEEP_TEST_ROOT
// is set): then it stays and its place is printed, so the logs can be read.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::support {

// Variables set for the life of the object; the earlier values (or their absence) come back in
// reverse order when it goes.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  // nullopt removes the variable.
  ScopedEnvironment& set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The log settings text that switches logging on at `level` into `logFile`, in the section and
// keys the log writer reads.
std::string logSettingsText(const std::filesystem::path& logFile, int level);
// Writes that text as the settings file the programs look for in `folder`; returns its path.
std::filesystem::path writeLogSettings(const std::filesystem::path& folder,
                                       const std::filesystem::path& logFile, int level);

class TempRoot {
 public:
  // <temp folder>/quillmark-<tag>-<random>, with the given sub-folders made.
  explicit TempRoot(std::string_view tag = "test", std::initializer_list<const char*> folders = {});
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  // Sets a variable until the root goes; a relative `value` is not taken as a path.
  void setEnv(const std::string& name, const std::optional<std::string>& value) {
    environment_.set(name, value);
  }
  // Sets a variable to a folder of the root, made if missing.
  void setFolder(const std::string& name, const std::string& folder);
  // Logging on at `level` into <root>/<logFile>, from settings in <root>/<settingsFolder>.
  std::filesystem::path writeLogSettings(const std::string& settingsFolder,
                                         const std::string& logFile, int level = 5) const;

  // Keeps the folder whatever the outcome (for roots whose outcome is judged elsewhere).
  void keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  ScopedEnvironment environment_;
  bool keep_ = false;
};

}  // namespace qm::support
