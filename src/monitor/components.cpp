#include <filesystem>
#include <optional>

#include "monitor/texts.h"
#include "platform/code_page.h"
#include "util/tool.h"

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

// What cannot be converted is shown as it is.
std::string componentText(const std::filesystem::path& file) {
  std::error_code error;
  std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error || size > kComponentFileLimit) return "";
  std::optional<std::string> bytes = tool::readTextFile(file.c_str());
  if (!bytes) return "";
  std::optional<std::string> text = platform::codePageToUtf8(*bytes, "CP950");
  return trimLineEnd(text ? *text : *bytes);
}

}  // namespace

std::vector<Component> readComponents(const std::string& dataFolder) {
  namespace fs = std::filesystem;
  std::vector<Component> found;
  if (dataFolder.empty()) return found;
  std::error_code error;
  // Links to folders are not followed: no loops, nothing outside the folder.
  fs::recursive_directory_iterator walk(dataFolder, fs::directory_options::skip_permission_denied,
                                        error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::directory_entry& entry = *walk;
    std::error_code typeError;
    if (!entry.is_regular_file(typeError) || !tool::isDisplayNameFile(entry.path().string())) {
      continue;
    }
    found.push_back(
        {componentText(entry.path()), componentText(entry.path().parent_path() / "Version.txt")});
  }
  return found;
}

}  // namespace qm::monitor
