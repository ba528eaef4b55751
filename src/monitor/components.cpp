#include <filesystem>
#include <optional>

#include "monitor/texts.h"
#include "platform/code_page.h"
#include "util/tool.h"
#include "util/tool_system.h"

namespace qm::monitor {

namespace {

// Installed components' name and version files hold a few words; anything larger is not read.
constexpr std::uintmax_t kComponentFileLimit = 4096;

std::string trimLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '\0')) {
    text.pop_back();
  }
  return text;
}

// A name or version file's text; what cannot be converted is shown as it is. nullopt when the
// file cannot be read or is too large to be one.
std::optional<std::string> componentText(const std::filesystem::path& file) {
  std::error_code error;
  std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error || size > kComponentFileLimit) return std::nullopt;
  std::optional<std::string> bytes = tool::readTextFile(file.c_str());
  if (!bytes) return std::nullopt;
  std::optional<std::string> text = platform::codePageToUtf8(*bytes, "CP950");
  return trimLineEnd(text ? *text : *bytes);
}

// Depth first, in the order the folder lists its entries. A folder that cannot be listed (or
// whose listing breaks off) adds nothing more, and the walk goes on with the next entry of its
// parent. Links to folders are not followed: no loops, nothing outside the data folder.
void walk(const std::filesystem::path& folder, std::vector<Component>& found) {
  namespace fs = std::filesystem;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::directory_entry& entry = *it;
    std::error_code typeError;
    if (entry.is_directory(typeError) && !entry.is_symlink(typeError)) {
      walk(entry.path(), found);
      continue;
    }
    if (!entry.is_regular_file(typeError) || !tool::isDisplayNameFile(entry.path().string())) {
      continue;
    }
    // An entry whose name cannot be read, or whose files are too large, shows no line.
    std::optional<std::string> name = componentText(entry.path());
    const fs::path versionFile = entry.path().parent_path() / "Version.txt";
    std::optional<std::string> version =
        fs::exists(fs::symlink_status(versionFile, typeError)) ? componentText(versionFile)
                                                                : std::optional<std::string>("");
    if (name && version) found.push_back({std::move(*name), std::move(*version)});
  }
}

}  // namespace

std::vector<Component> readComponents(const std::string& dataFolder) {
  std::vector<Component> found;
  if (!dataFolder.empty()) walk(dataFolder, found);
  return found;
}

}  // namespace qm::monitor
