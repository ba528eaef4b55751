#include "platform/paths.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "platform/posix/accounts.h"
#include "platform/posix/internal.h"

namespace qm::platform {

using posix::envValue;

namespace {

std::string folderOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool endsWithNoCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  auto tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char a = tail[i], b = suffix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string homeDirectory() {
  if (const char* home = envValue("HOME")) return withoutTrailingSeparators(home);
  auto account = posix::accountById(::geteuid());
  if (account && !account->home.empty()) return withoutTrailingSeparators(account->home);
  return {};
}

// True for an existing folder that a user other than this one (or root) may write into.
bool othersMayWrite(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return false;
  return (st.st_mode & 022) != 0 || (st.st_uid != ::geteuid() && st.st_uid != 0);
}

}  // namespace

std::string programFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return folderOf(exe.string());
}

std::string moduleFolder(const void* addressInModule) {
  Dl_info info{};
  link_map* map = nullptr;
  if (addressInModule == nullptr ||
      ::dladdr1(addressInModule, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) {
    return {};
  }
  // The main program has an empty name in the loader's list.
  if (map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0') return programFolder();
  std::string file = map->l_name;
  if (file.front() != '/') {
    char resolved[PATH_MAX];
    if (::realpath(file.c_str(), resolved) == nullptr) return {};
    file = resolved;
  }
  return folderOf(file);
}

std::string windowsFolder() {
  return "/etc";
}

std::string systemFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&::fclose), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  return folderOf(info.dli_fname);
}

std::string commonAppDataFolder() {
  if (const char* dir = envValue("QUILLMARK_COMMON_APPDATA")) return withoutTrailingSeparators(dir);
  return "/var/lib";
}

std::string userTempFolder() {
  // A TMPDIR that others can write (such as /tmp itself) is no place for this user's settings.
  const char* tmpdir = envValue("TMPDIR");
  std::string dir = tmpdir != nullptr && !othersMayWrite(tmpdir) ? tmpdir : ensureRuntimeFolder();
  if (dir.empty()) return {};
  if (dir.back() != '/') dir += '/';
  return dir;
}

namespace {

// The config base folder of the base directory rules: an absolute $XDG_CONFIG_HOME, else
// ~/.config; "" without a home.
std::string configBase() {
  if (const char* dir = envValue("XDG_CONFIG_HOME"); dir != nullptr && dir[0] == '/') {
    return withoutTrailingSeparators(dir);
  }
  std::string home = homeDirectory();
  return home.empty() ? std::string() : home + "/.config";
}

// A small regular file's text; nullopt when missing, not regular or larger than `limit`.
std::optional<std::string> smallFileText(const std::string& path, std::size_t limit) {
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > limit) return std::nullopt;
  }
}

// The value of the last `NAME="..."` line of a user-dirs.dirs text, with the file's backslash
// escapes undone and a leading $HOME expanded; nullopt when the name is absent or its value is
// neither "$HOME/..." nor absolute. The file is the user's own, but is read as shell text only
// this far: nothing else is expanded.
std::optional<std::string> userDirsValue(std::string_view text, std::string_view name,
                                         const std::string& home) {
  std::optional<std::string> value;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.substr(0, name.size()) != name || line.substr(name.size(), 2) != "=\"") continue;
    line.remove_prefix(name.size() + 2);
    std::string unquoted;
    bool closed = false;
    for (std::size_t i = 0; i < line.size() && !closed; ++i) {
      if (line[i] == '"') {
        closed = true;
      } else if (line[i] == '\\' && i + 1 < line.size()) {
        unquoted += line[++i];
      } else {
        unquoted += line[i];
      }
    }
    value = closed ? std::optional<std::string>(std::move(unquoted)) : std::nullopt;
  }
  if (!value) return std::nullopt;
  std::string path;
  if (*value == "$HOME" || value->starts_with("$HOME/")) {
    if (home.empty()) return std::nullopt;
    path = home + value->substr(5);
  } else if (value->starts_with("/")) {
    path = *value;
  } else {
    return std::nullopt;
  }
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return withoutTrailingSeparators(path);
}

// One folder of the user's user-dirs.dirs (the config folder's, as xdg-user-dirs writes it);
// nullopt when the file or the name is missing or its value is unusable.
std::optional<std::string> userDirsFolder(std::string_view name, const std::string& home) {
  std::string base = configBase();
  if (base.empty()) return std::nullopt;
  auto text = smallFileText(base + "/user-dirs.dirs", 65536);
  if (!text) return std::nullopt;
  return userDirsValue(*text, name, home);
}

}  // namespace

std::string desktopFolder() {
  if (const char* dir = envValue("XDG_DESKTOP_DIR")) return withoutTrailingSeparators(dir);
  // Without a home there is no desktop, rather than one at the root.
  std::string home = homeDirectory();
  if (home.empty()) return {};
  // A translated desktop names its own folder (~/Schreibtisch); "$HOME" means the home itself
  // is the desktop, as file managers take it.
  if (auto folder = userDirsFolder("XDG_DESKTOP_DIR", home); folder && *folder != "/") {
    return *folder;
  }
  return home + "/Desktop";
}

std::string downloadFolder() {
  std::string home = homeDirectory();
  std::string fallback = home.empty() ? std::string() : home + "/Downloads";
  auto folder = userDirsFolder("XDG_DOWNLOAD_DIR", home);
  // "$HOME" itself means the folder is switched off; the root or a ".." step is no folder for
  // files a page names either.
  if (!folder || *folder == home || *folder == "/" || folder->find("/../") != std::string::npos ||
      folder->ends_with("/..")) {
    return fallback;
  }
  return *folder;
}

std::string homeFolder() {
  std::string home = homeDirectory();
  if (home.empty() || home.back() != '/') home += '/';
  return home;
}

std::string stateFolder() {
  if (const char* dir = envValue("XDG_STATE_HOME")) {
    return withoutTrailingSeparators(dir) + "/KVLQuillmark";
  }
  std::string home = homeDirectory();
  return home.empty() ? std::string() : home + "/.local/state/KVLQuillmark";
}

std::string defaultLogFile() {
  std::string folder = stateFolder();
  return folder.empty() ? std::string() : folder + "/ZDLog.log";
}

std::string dumpFolder() {
  if (const char* dir = envValue("QUILLMARK_DUMP_DIR")) return withoutTrailingSeparators(dir);
  std::string folder = stateFolder();
  return folder.empty() ? std::string() : folder + "/dumps";
}

namespace {

// Refused runtime folders and the private folder this process uses in place of each. Built on
// first use: programs may log (and so lock) before static constructors have run.
struct RuntimeState {
  std::mutex mutex;
  std::map<std::string, std::string> privateFolders;  // last resort: folders of this process
  std::string refused;
  bool processOnly = false;  // the folder in use is one of privateFolders
  pid_t maker = 0;           // process that made privateFolders (not a forked child)
  bool ended = false;        // privateFolders removed: no new one is made
};

RuntimeState& runtimeState() {
  // Never destroyed (used until the very end), and kept in static storage rather than on the heap:
  // a library copy that links this is unloaded with it and leaves nothing behind.
  alignas(RuntimeState) static unsigned char storage[sizeof(RuntimeState)];
  static RuntimeState* state = new (storage) RuntimeState;
  return *state;
}

// A real folder (no link) of this user that no one else may enter or write.
bool isPrivateFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// Whether no other user can move, remove or replace what this user keeps in `parent`: it
// belongs to this user or root and only its owner may write into it, or it is sticky (as /tmp
// is), where others may add names of their own but not touch ours, and its owner (who could) is
// root or this user.
bool holdsOursSafely(const std::string& parent) {
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// <state folder>/run, made 0700: the same place for every program of this user, so they still
// find each other's locks, events and channels when the usual runtime folder is refused. "" when
// it cannot be had as a private folder of this user.
std::string stateRuntimeFolder() {
  std::string state = stateFolder();
  if (state.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(state, ec);
  std::string folder = state + "/run";
  ::mkdir(folder.c_str(), 0700);
  return isPrivateFolder(folder) ? folder : std::string();
}

}  // namespace

std::string ensureRuntimeFolder() {
  std::string base = "/tmp";
  std::string folder;
  if (const char* xdg = envValue("XDG_RUNTIME_DIR")) {
    base = withoutTrailingSeparators(xdg);
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    folder = base + "/KVLQuillmark";
  } else if (std::string user = "/run/user/" + std::to_string(::geteuid()); isPrivateFolder(user)) {
    // The session's runtime folder where only the variable is missing (su, sudo, cron).
    base = user;
    folder = user + "/KVLQuillmark";
  } else {
    folder = "/tmp/KVLQuillmark-" + std::to_string(::geteuid());
  }
  ::mkdir(folder.c_str(), 0700);
  RuntimeState& state = runtimeState();
  if (isPrivateFolder(folder) && holdsOursSafely(base)) {
    std::lock_guard hold(state.mutex);
    state.refused.clear();
    state.processOnly = false;
    return folder;
  }

  // Another user's folder, a planted link, one others could have put locks and sockets in, or
  // one in a folder where others could swap it for their own: none of it is trusted. Every program of this user moves to the same folder in its state
  // folder instead.
  std::string shared = stateRuntimeFolder();
  std::lock_guard hold(state.mutex);
  state.refused = folder;
  state.processOnly = shared.empty();
  if (!shared.empty()) return shared;

  // Last resort, a fresh folder of this process: other programs of this user cannot find it, but
  // nobody can steer or stop this one through it. Removed when the process ends.
  std::string& own = state.privateFolders[folder];
  if (!state.ended && (own.empty() || !isPrivateFolder(own))) {
    std::string pattern = base + "/KVLQuillmark-" + std::to_string(::geteuid()) + "-XXXXXX";
    own = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    state.maker = ::getpid();
  }
  return state.ended ? std::string() : own;
}

std::string refusedRuntimeFolder() {
  RuntimeState& state = runtimeState();
  std::lock_guard hold(state.mutex);
  return state.refused;
}

bool runtimeFolderOfThisProcessOnly() {
  ensureRuntimeFolder();
  RuntimeState& state = runtimeState();
  std::lock_guard hold(state.mutex);
  return state.processOnly;
}

namespace posix {

void removeProcessRuntimeFolders() {
  RuntimeState& state = runtimeState();
  std::lock_guard hold(state.mutex);
  if (state.privateFolders.empty() || state.maker != ::getpid()) return;
  state.ended = true;
  for (const auto& [refused, own] : state.privateFolders) {
    std::error_code ec;
    // Never follows links: only what this process made in its own folder goes.
    if (!own.empty() && isPrivateFolder(own)) std::filesystem::remove_all(own, ec);
  }
}

}  // namespace posix

std::string sessionAreaFolder() {
  std::string folder = ensureRuntimeFolder();
  return folder.empty() ? std::string() : folder + "/Tempfile";
}

std::string configFolder() {
  // Only an absolute XDG_CONFIG_HOME counts; a relative one is ignored, as the base directory
  // rules ask.
  std::string base = configBase();
  return base.empty() ? std::string() : base + "/KVLQuillmark";
}

std::string componentFolder() {
  if (const char* dir = envValue("QUILLMARK_COMPONENT_DIR")) return withoutTrailingSeparators(dir);
  return programFolder() + "/components";
}

namespace {

std::optional<std::string> lookUpUserName() {
  auto account = posix::accountById(::geteuid());
  if (!account) return std::nullopt;
  return std::move(account->name);
}

}  // namespace

std::optional<std::string> userName() {
  // Looked up once per user id: every named lock carries it, and pollers take locks every 50 ms.
  struct Cached {
    uid_t uid;
    std::optional<std::string> name;
  };
  static const Cached cached{::geteuid(), lookUpUserName()};
  if (cached.uid == ::geteuid() && cached.name) return cached.name;
  return lookUpUserName();
}

std::string nativePath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string executableName(std::string_view imageName) {
  if (endsWithNoCase(imageName, ".exe")) imageName.remove_suffix(4);
  return std::string(imageName);
}

std::string libraryName(std::string_view dllName) {
  if (!endsWithNoCase(dllName, ".dll")) return std::string(dllName);
  dllName.remove_suffix(4);
  return std::string(dllName) + ".so";
}

}  // namespace qm::platform
