// Where Firefox keeps its profiles, read from its own lists.
#include "platform/root_store.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "platform/files.h"
#include "platform/posix/internal.h"

namespace qm::platform {

namespace {

// The [section] and key=value lines of an ini file, in order; "" section before the first.
struct IniLine {
  std::string section;
  std::string key;
  std::string value;
};

std::vector<IniLine> iniLines(const std::string& text) {
  std::vector<IniLine> lines;
  std::string section;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[') && line.ends_with(']')) {
      section = line.substr(1, line.size() - 2);
    } else if (std::size_t equals = line.find('='); equals != std::string::npos) {
      lines.push_back({section, line.substr(0, equals), line.substr(equals + 1)});
    }
  }
  return lines;
}

// Profile folders a Firefox data folder names: each [Profile*] of profiles.ini (Path, relative
// unless IsRelative=0) and each installation's default (Default= of an [Install*] section there,
// or of any section of installs.ini; always relative).
std::vector<std::string> firefoxProfiles(const std::string& base) {
  std::vector<std::string> profiles;
  auto add = [&](const std::string& path, bool relative) {
    if (path.empty()) return;
    std::string folder = relative ? base + "/" + path : path;
    if (std::find(profiles.begin(), profiles.end(), folder) == profiles.end()) {
      profiles.push_back(std::move(folder));
    }
  };
  if (std::optional<std::string> ini = readTextFile(base + "/profiles.ini")) {
    std::string section;
    std::string path;
    bool relative = true;
    auto flush = [&] {
      if (section.starts_with("Profile")) add(path, relative);
      path.clear();
      relative = true;
    };
    for (const IniLine& line : iniLines(*ini)) {
      if (line.section != section) {
        flush();
        section = line.section;
      }
      if (section.starts_with("Profile") && line.key == "Path") path = line.value;
      if (section.starts_with("Profile") && line.key == "IsRelative") relative = line.value != "0";
      if (section.starts_with("Install") && line.key == "Default") add(line.value, true);
    }
    flush();
  }
  if (std::optional<std::string> ini = readTextFile(base + "/installs.ini")) {
    for (const IniLine& line : iniLines(*ini)) {
      if (line.key == "Default") add(line.value, true);
    }
  }
  return profiles;
}

}  // namespace

std::vector<std::string> firefoxProfileFolders(const std::string& home) {
  std::vector<std::string> profiles;
  if (home.empty()) return profiles;
  // Newer Firefox keeps its data under the XDG config folder; older ones and the snap under
  // ~/.mozilla. A folder reached twice (one a link to the other) counts once.
  std::vector<std::string> bases;
  const char* config = posix::envValue("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/')
    bases.push_back(std::string(config) + "/mozilla/firefox");
  for (const char* base :
       {".config/mozilla/firefox", ".mozilla/firefox", "snap/firefox/common/.mozilla/firefox"}) {
    bases.push_back(home + base);
  }
  std::vector<std::string> seen;
  for (const std::string& base : bases) {
    std::error_code ec;
    std::string real = std::filesystem::canonical(base, ec).string();
    if (ec || std::find(seen.begin(), seen.end(), real) != seen.end()) continue;
    seen.push_back(real);
    for (std::string& profile : firefoxProfiles(base)) {
      if (std::find(profiles.begin(), profiles.end(), profile) == profiles.end()) {
        profiles.push_back(std::move(profile));
      }
    }
  }
  return profiles;
}

}  // namespace qm::platform
