// The monitor's three user switches and the file "KVLQuillmarkConfig" that keeps them.
#pragma once

#include <array>
#include <atomic>
#include <string>

namespace qm::monitor {

enum class Setting { kScreenShot = 0, kSilentMode = 1, kAutoCheckUpdate = 2 };

// Values are read by the watcher threads without a lock; each is written whole.
class Settings {
 public:
  // "KVLQuillmarkConfig" in the user's configuration folder; "" when there is no home.
  static std::string defaultPath();

  // Defaults: screenshot off, silent mode off, automatic update check on.
  explicit Settings(std::string filePath = defaultPath());

  // Reads the file. An unreadable or empty file is written with the defaults; a file that
  // lacks a key is written again with the values read and the defaults of the missing ones.
  void load();
  // Writes the three lines whole; false when the file cannot be written (values stay).
  bool save() const;
  // Flips one switch and saves; returns the new value.
  bool flip(Setting setting);

  bool get(Setting setting) const {
    return values_[index(setting)].load(std::memory_order_relaxed);
  }
  void set(Setting setting, bool value) {
    values_[index(setting)].store(value, std::memory_order_relaxed);
  }
  // The flag itself, for a thread that polls it.
  const std::atomic<bool>& flag(Setting setting) const { return values_[index(setting)]; }

  // The file content for the current values.
  std::string text() const;
  const std::string& path() const { return path_; }

 private:
  static std::size_t index(Setting setting) { return static_cast<std::size_t>(setting); }

  std::string path_;
  std::array<std::atomic<bool>, 3> values_;
};

}  // namespace qm::monitor
