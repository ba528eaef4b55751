/*
 * Keeps the three switches as atomics and mirrors them in a plain key=value file. load reads the
 * file and saves it back when it is empty, unreadable or lacks a key. flip and save write every
 * line whole, in kKeys order.
 */
#include "monitor/settings.h"

#include <new>
#include <string_view>

#include "platform/config_folder.h"
#include "platform/files.h"
#include "util/diag.h"

namespace qm::monitor {

namespace {

constexpr char kFileName[] = "KVLQuillmarkConfig";

struct Key {
  Setting setting;
  std::string_view name;  // ends with "="
  bool byDefault;
};

// The file's line order.
constexpr Key kKeys[] = {
    {Setting::kScreenShot, "isScreenShot=", false},
    {Setting::kSilentMode, "silentmode=", false},
    {Setting::kAutoCheckUpdate, "autocheckupdate=", true},
};

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A plain substring search, so a key's text may stand anywhere in the file and text around it is
// ignored.
bool contains(const std::string& text, std::string_view key, std::string_view value) {
  std::string needle(key);
  needle += value;
  return text.find(needle) != std::string::npos;
}

}  // namespace

std::string Settings::defaultPath() {
  std::string folder = platform::configFolder(false);
  return folder.empty() ? std::string() : folder + "/" + kFileName;
}

Settings::Settings(std::string filePath) : path_(std::move(filePath)) {
  for (const Key& key : kKeys) set(key.setting, key.byDefault);
}

void Settings::load() {
  std::optional<std::string> text = platform::readTextFile(path_);
  if (!text || text->empty()) {
    save();
    return;
  }
  // Every key is read before a missing one makes us write, so the rewrite keeps the values
  // that follow it in the file too.
  bool missing = false;
  for (const Key& key : kKeys) {
    // "false" is tested first, so a file that holds both values for a key reads as false.
    if (contains(*text, key.name, "false")) {
      set(key.setting, false);
    } else if (contains(*text, key.name, "true")) {
      set(key.setting, true);
    } else {
      set(key.setting, key.byDefault);
      // A value other than true or false also counts as missing, so the rewrite replaces it with
      // the default.
      missing = true;
    }
  }
  if (missing) save();
}

std::string Settings::text() const {
  std::string out;
  for (const Key& key : kKeys) {
    out += key.name;
    out += get(key.setting) ? "true" : "false";
    out += '\n';
  }
  return out;
}

bool Settings::save() const {
  std::string content;
  try {
    content = text();
  } catch (const std::bad_alloc&) {
    QM_ALLOCATION_FAILURE();
    return false;
  }
  // The folder is made on the first save; our own files only, so 0700.
  std::string folder = folderOf(path_);
  if (folder.empty()) return false;
  // configFolder(true) is asked for only when the file lies in the default configuration folder;
  // any other folder is left as it is.
  if (folder == platform::configFolder(false)) platform::configFolder(true);
  return platform::replaceFile(path_, content);
}

bool Settings::flip(Setting setting) {
  bool value = !get(setting);
  set(setting, value);
  // The new value stays in memory and is returned even when the save fails.
  save();
  return value;
}

}  // namespace qm::monitor
