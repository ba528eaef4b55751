#include "platform/root_store.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/posix/internal.h"
#include "platform/process.h"

extern char** environ;

namespace qm::platform {

namespace {

constexpr char kDefaultStoreDir[] = "/usr/local/share/ca-certificates";
// Tools by their full paths: "su" without a login shell leaves /usr/sbin off root's PATH on
// Debian, and a program folder or a user's PATH must never stand in for them.
constexpr char kDefaultUpdateCommand[] = "/usr/sbin/update-ca-certificates";
constexpr char kDefaultBundle[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr char kCertutil[] = "/usr/bin/certutil";
constexpr char kDefaultHooks[] = "/etc/ca-certificates/update.d";
constexpr char kBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kEnd[] = "-----END CERTIFICATE-----";

struct Run {
  bool started = false;
  int error = 0;   // errno when not started
  int status = 0;  // exit status
  std::string output;
};

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Runs the program with `input` on its standard input and its standard output captured.
Run runCapture(std::vector<std::string> args, std::string_view input = {}) {
  Run run;
  const std::string program = resolveProgram(args.front());
  if (program.empty()) {
    run.error = ENOENT;
    return run;
  }
  int out[2];
  int in[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    run.error = errno;
    return run;
  }
  posix::UniqueFd readEnd(out[0]);
  posix::UniqueFd writeEnd(out[1]);
  if (::pipe2(in, O_CLOEXEC) != 0) {
    run.error = errno;
    return run;
  }
  posix::UniqueFd inputRead(in[0]);
  posix::UniqueFd inputWrite(in[1]);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inputRead.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  writeEnd.reset();
  inputRead.reset();
  if (rc != 0) {
    run.error = rc;
    return run;
  }
  run.started = true;
  // A certificate is far smaller than a pipe's buffer: written whole before the output is read.
  writeAll(inputWrite.get(), input);
  inputWrite.reset();
  run.output = readAll(readEnd.get());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::optional<RootStoreFailure> failure(RootStoreFailure::Step step, int code, std::string store) {
  return RootStoreFailure{step, code, std::move(store)};
}

std::optional<RootStoreFailure> toolFailure(RootStoreFailure::Step step, const Run& run,
                                            const std::string& store) {
  if (!run.started) return failure(step, run.error, store);
  if (run.status != 0) return failure(step, run.status, store);
  return std::nullopt;
}

// The Base64 bodies of every certificate block in the text, white space removed.
std::vector<std::string> pemBodies(std::string_view text) {
  std::vector<std::string> bodies;
  std::size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string_view::npos) {
    at += sizeof kBegin - 1;
    std::size_t end = text.find(kEnd, at);
    if (end == std::string_view::npos) break;
    std::string body;
    for (char c : text.substr(at, end - at)) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
    }
    bodies.push_back(std::move(body));
    at = end;
  }
  return bodies;
}

std::optional<std::string> pemBody(std::string_view pem) {
  std::vector<std::string> bodies = pemBodies(pem);
  if (bodies.size() != 1) return std::nullopt;
  return std::move(bodies.front());
}

bool holds(const std::vector<std::string>& bodies, const std::string& body) {
  return std::find(bodies.begin(), bodies.end(), body) != bodies.end();
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Length-prefixed fields, for what a child process hands back through a pipe.
void pack(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

std::optional<std::vector<std::string>> unpack(std::string_view text) {
  std::vector<std::string> fields;
  while (!text.empty()) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 9) return std::nullopt;
    std::size_t size = 0;
    for (char c : text.substr(0, colon)) {
      if (c < '0' || c > '9') return std::nullopt;
      size = size * 10 + static_cast<std::size_t>(c - '0');
    }
    text.remove_prefix(colon + 1);
    if (size > text.size()) return std::nullopt;
    fields.emplace_back(text.substr(0, size));
    text.remove_prefix(size);
  }
  return fields;
}

int toInt(const std::string& text) {
  int value = 0;
  bool negative = !text.empty() && text.front() == '-';
  for (char c : std::string_view(text).substr(negative ? 1 : 0)) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// Which stores a run handles.
struct Scope {
  bool system = true;
  bool user = true;
};

// The machine-wide store is written only when asked for by name: a root there vouches to every
// account for a key that only this user holds.
Scope scope() {
  const char* value = posix::envValue("QUILLMARK_ROOT_STORES");
  if (value == nullptr) return {false, true};
  if (std::string_view(value) == "system") return {true, false};
  if (std::string_view(value) == "all") return {true, true};
  return {false, true};
}

// ---- the system store ----

struct SystemStore {
  std::string dir;
  std::string update;  // "" when nothing rebuilds the bundle
  std::string bundle;  // "" when the bundle is not known
};

SystemStore systemStore() {
  SystemStore store;
  const char* movedDir = posix::envValue("QUILLMARK_CA_STORE_DIR");
  store.dir = movedDir != nullptr ? movedDir : kDefaultStoreDir;
  // A moved store never rebuilds, nor looks at, the real bundle.
  if (const char* command = posix::envValue("QUILLMARK_CA_UPDATE_COMMAND")) {
    if (std::string_view(command) != "none") store.update = command;
  } else if (movedDir == nullptr) {
    store.update = kDefaultUpdateCommand;
  }
  if (const char* bundle = posix::envValue("QUILLMARK_CA_BUNDLE")) {
    store.bundle = bundle;
  } else if (movedDir == nullptr) {
    store.bundle = kDefaultBundle;
  }
  return store;
}

bool bundleHolds(const std::string& bundle, const std::string& body) {
  std::optional<std::string> text = readTextFile(bundle);
  return text && holds(pemBodies(*text), body);
}

// Writes the file whole under a fresh name in its folder, then puts it in place.
std::optional<RootStoreFailure> replaceFile(const std::string& file, std::string_view text) {
  std::string temporary = file + ".XXXXXX";
  // Created exclusively (never through a link) and 0600 until it is complete.
  posix::UniqueFd out(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!out.valid()) return failure(RootStoreFailure::Step::kAdd, errno, file);
  bool written = writeAll(out.get(), text) && ::fchmod(out.get(), 0644) == 0;
  int error = errno;
  if (::close(out.release()) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
    if (written) error = errno;
    ::unlink(temporary.c_str());
    return failure(RootStoreFailure::Step::kAdd, error != 0 ? error : EIO, file);
  }
  return std::nullopt;
}

std::optional<RootStoreFailure> installInSystemStore(std::string_view name, std::string_view pem,
                                                     const std::string& body) {
  const SystemStore store = systemStore();
  if (!isFolder(store.dir) && ::mkdir(store.dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return failure(RootStoreFailure::Step::kOpen, errno, store.dir);
  }
  if (::access(store.dir.c_str(), W_OK) != 0) {
    return failure(RootStoreFailure::Step::kOpen, errno, store.dir);
  }

  const std::string file = store.dir + "/quillmark-" + lower(name) + "-root.crt";
  std::optional<std::string> present = readTextFile(file);
  const bool changed = !present || *present != pem;
  if (changed) {
    if (auto failed = replaceFile(file, pem)) return failed;
  }
  // The file alone trusts nothing: a store is done once the bundle holds the root. An earlier
  // rebuild that failed leaves the file without it, so look rather than assume.
  if (!changed && (store.bundle.empty() || bundleHolds(store.bundle, body))) return std::nullopt;
  if (!store.update.empty()) {
    std::vector<std::string> args = splitCommandLine(store.update);
    if (!args.empty()) {
      if (auto failed = toolFailure(RootStoreFailure::Step::kAdd, runCapture(args), store.update)) {
        return failed;
      }
    }
  }
  if (!store.bundle.empty() && !bundleHolds(store.bundle, body)) {
    return failure(RootStoreFailure::Step::kAdd, ENOENT, store.bundle);
  }
  return std::nullopt;
}

// Takes the root files out of the store folder and lets the rebuild drop them from the bundle
// (and tell its hooks, the Java keystore's among them, that they went).
std::optional<RootStoreFailure> removeFromSystemStore(const std::vector<std::string>& names) {
  const SystemStore store = systemStore();
  bool changed = false;
  for (const std::string& name : names) {
    const std::string file = store.dir + "/quillmark-" + lower(name) + "-root.crt";
    if (::unlink(file.c_str()) == 0) {
      changed = true;
    } else if (errno != ENOENT) {
      return failure(RootStoreFailure::Step::kAdd, errno, file);
    }
  }
  if (!changed || store.update.empty()) return std::nullopt;
  std::vector<std::string> args = splitCommandLine(store.update);
  if (args.empty()) return std::nullopt;
  // A fresh rebuild leaves no link to a removed root behind.
  if (args.front().ends_with("update-ca-certificates")) args.push_back("--fresh");
  if (auto failed = toolFailure(RootStoreFailure::Step::kAdd, runCapture(args), store.update)) {
    return failed;
  }
  // update-ca-certificates tells its hooks (the Java keystore's) of no local root that went:
  // they are told here, in their own "-<links folder>/<name>.pem" lines.
  const char* movedHooks = posix::envValue("QUILLMARK_CA_HOOKS_DIR");
  const std::string hooks = movedHooks != nullptr                                  ? movedHooks
                            : posix::envValue("QUILLMARK_CA_STORE_DIR") == nullptr ? kDefaultHooks
                                                                                   : "";
  if (hooks.empty() || store.bundle.empty()) return std::nullopt;
  const std::string links = std::filesystem::path(store.bundle).parent_path().string();
  std::string removed;
  for (const std::string& name : names) {
    removed += "-" + links + "/quillmark-" + lower(name) + "-root.pem\n";
  }
  std::error_code ec;
  std::vector<std::string> programs;
  for (const auto& entry : std::filesystem::directory_iterator(hooks, ec)) {
    if (entry.is_regular_file(ec) && ::access(entry.path().c_str(), X_OK) == 0) {
      programs.push_back(entry.path().string());
    }
  }
  std::sort(programs.begin(), programs.end());
  for (const std::string& hook : programs) runCapture({hook}, removed);
  return std::nullopt;
}

// ---- whose NSS databases, handled with whose rights ----

struct Owner {
  bool drop = false;  // change to these ids first
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;  // account name for the supplementary groups; "" without an account
  std::string home;  // ends with '/'; "" when there is none
};

template <typename Lookup>
std::optional<passwd> account(std::vector<char>& buffer, Lookup lookup) {
  buffer.resize(16384);
  passwd entry{};
  passwd* found = nullptr;
  while (lookup(&entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return entry;
}

Owner databaseOwner() {
  Owner owner;
  std::vector<char> buffer;
  const bool root = ::geteuid() == 0;
  const char* sudoUser = root ? posix::envValue("SUDO_USER") : nullptr;
  if (sudoUser != nullptr && std::string_view(sudoUser) != "root") {
    // Through sudo the user who asked is meant, whatever HOME sudo left.
    auto entry = account(buffer, [&](passwd* e, char* b, std::size_t n, passwd** f) {
      return ::getpwnam_r(sudoUser, e, b, n, f);
    });
    if (entry && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') {
      owner = {entry->pw_uid != 0, entry->pw_uid, entry->pw_gid, entry->pw_name,
               std::string(entry->pw_dir) + "/"};
      if (owner.home == "//") owner.home.clear();
      return owner;
    }
  }
  owner.uid = ::geteuid();
  owner.gid = ::getegid();
  owner.home = homeFolder();
  if (owner.home == "/") owner.home.clear();
  if (!root || owner.home.empty()) return owner;
  // Root with someone's HOME: that home's owner owns its databases. A missing home is nobody's
  // and gets no databases made by root.
  struct stat st {};
  if (::stat(owner.home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    owner.home.clear();
    return owner;
  }
  if (st.st_uid == 0) return owner;
  owner.drop = true;
  owner.uid = st.st_uid;
  owner.gid = st.st_gid;
  auto entry = account(buffer, [&](passwd* e, char* b, std::size_t n, passwd** f) {
    return ::getpwuid_r(st.st_uid, e, b, n, f);
  });
  if (entry) {
    owner.gid = entry->pw_gid;
    owner.name = entry->pw_name;
  }
  return owner;
}

constexpr int kDropFailed = 120;

// Runs `work` in a child process that holds only the owner's ids, so whatever it does in the
// owner's folders (links planted there included) it does with the owner's rights. What `work`
// returns comes back through a pipe; nullopt when the child could not do it (`error` says why).
std::optional<std::string> asOwner(const Owner& owner, const std::function<std::string()>& work,
                                   int& error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = errno;
    return std::nullopt;
  }
  posix::UniqueFd readEnd(fds[0]);
  posix::UniqueFd writeEnd(fds[1]);
  pid_t pid = ::fork();
  if (pid < 0) {
    error = errno;
    return std::nullopt;
  }
  if (pid == 0) {
    // Only the calling thread lives on here; nothing is logged (the log belongs to the parent).
    readEnd.reset();
    // No descriptor root opened reaches the tools run below, whatever its flags.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (owner.drop) {
      bool groups = owner.name.empty() ? ::setgroups(0, nullptr) == 0
                                       : ::initgroups(owner.name.c_str(), owner.gid) == 0;
      if (!groups || ::setgid(owner.gid) != 0 || ::setuid(owner.uid) != 0 ||
          ::geteuid() != owner.uid || ::getegid() != owner.gid || ::setuid(0) == 0) {
        ::_exit(kDropFailed);
      }
    }
    ::umask(077);
    if (::chdir("/") != 0) ::_exit(kDropFailed);
    int code = 1;
    try {
      code = writeAll(writeEnd.get(), work()) ? 0 : 1;
    } catch (...) {
    }
    ::_exit(code);
  }
  writeEnd.reset();
  std::string out = readAll(readEnd.get());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
  error = WIFEXITED(status) && WEXITSTATUS(status) == kDropFailed ? EPERM : ECHILD;
  return std::nullopt;
}

// ---- NSS databases (run as their owner) ----

struct NssDatabase {
  std::string dir;
  RootStoreState::Kind kind = RootStoreState::Kind::kNssDatabase;
  bool createWhenMissing = false;
};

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

std::vector<NssDatabase> nssDatabases(const std::string& home) {
  std::vector<NssDatabase> databases;
  if (const char* moved = posix::envValue("QUILLMARK_NSSDB_DIR")) {
    databases.push_back({moved, RootStoreState::Kind::kNssDatabase, true});
  } else if (!home.empty()) {
    // Chromium opens ~/.pki/nssdb and no other: that one is made when missing. Other NSS
    // clients may use the newer place, when it exists.
    databases.push_back({home + ".pki/nssdb", RootStoreState::Kind::kNssDatabase, true});
    if (isFolder(home + ".local/share/pki/nssdb")) {
      databases.push_back(
          {home + ".local/share/pki/nssdb", RootStoreState::Kind::kNssDatabase, false});
    }
  }
  for (const std::string& profile : firefoxProfileFolders(home)) {
    // A profile without its database has never run; Firefox makes it at first start.
    if (fileTest(profile + "/cert9.db")) {
      databases.push_back({profile, RootStoreState::Kind::kFirefoxProfile, false});
    }
  }
  // A run asked to handle some databases only (the monitor's offer to stores new since).
  if (const char* only = posix::envValue("QUILLMARK_ROOT_STORE_ONLY")) {
    std::vector<std::string> named;
    std::string_view list(only);
    while (!list.empty()) {
      std::size_t end = std::min(list.find('\n'), list.size());
      named.emplace_back(list.substr(0, end));
      list.remove_prefix(std::min(end + 1, list.size()));
    }
    std::erase_if(databases, [&](const NssDatabase& db) {
      return std::find(named.begin(), named.end(), db.dir) == named.end();
    });
  }
  return databases;
}

std::string nickname(std::string_view name) {
  return "Quillmark Local Root CA (" + std::string(name) + ")";
}

// Whether the listing shows the nickname trusted to issue server certificates ("C" in SSL).
bool trustedInListing(const std::string& listing, const std::string& nick) {
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::string_view line(listing.data() + start, end - start);
    if (line.starts_with(nick) && line.size() > nick.size() && line[nick.size()] == ' ') {
      std::string_view trust = line.substr(nick.size());
      trust.remove_prefix(std::min(trust.find_first_not_of(' '), trust.size()));
      std::string_view ssl = trust.substr(0, trust.find(','));
      if (ssl.find('C') != std::string_view::npos) return true;
    }
    start = end + 1;
  }
  return false;
}

// The database's whole listing; nullopt (with the reason) when it cannot be read.
std::optional<std::string> nssListing(const std::string& dbArgument, int& code) {
  Run listing = runCapture({kCertutil, "-L", "-d", dbArgument});
  if (!listing.started || listing.status != 0) {
    code = listing.started ? listing.status : listing.error;
    return std::nullopt;
  }
  return std::move(listing.output);
}

// Whether the database holds this very root (certificates of one subject come back together,
// so ours is looked for among them) trusted for servers.
bool nssTrusts(const std::string& dbArgument, const std::string& listing, std::string_view name,
               const std::string& body) {
  const std::string nick = nickname(name);
  if (!trustedInListing(listing, nick)) return false;
  Run found = runCapture({kCertutil, "-L", "-d", dbArgument, "-n", nick, "-a"});
  return found.started && found.status == 0 && holds(pemBodies(found.output), body);
}

// Deletes every certificate under the root's nickname; certutil deletes one per run.
std::optional<RootStoreFailure> removeFromNss(const std::string& dbArgument,
                                              std::string_view name) {
  constexpr int kMostCopies = 16;
  const std::string nick = nickname(name);
  for (int round = 0; round < kMostCopies; ++round) {
    Run found = runCapture({kCertutil, "-L", "-d", dbArgument, "-n", nick});
    if (!found.started) return failure(RootStoreFailure::Step::kOpen, found.error, dbArgument);
    if (found.status != 0) return std::nullopt;  // nothing of that nickname is left
    Run removed = runCapture({kCertutil, "-D", "-d", dbArgument, "-n", nick});
    if (auto failed = toolFailure(RootStoreFailure::Step::kAdd, removed, dbArgument)) {
      return failed;
    }
  }
  return failure(RootStoreFailure::Step::kAdd, EEXIST, dbArgument);
}

std::optional<RootStoreFailure> installInNss(const NssDatabase& db, std::string_view name,
                                             std::string_view pem, const std::string& body) {
  const std::string dbArgument = "sql:" + db.dir;
  if (!fileTest(db.dir + "/cert9.db")) {
    if (!db.createWhenMissing) return std::nullopt;
    std::error_code ec;
    std::filesystem::create_directories(db.dir, ec);
    if (ec) return failure(RootStoreFailure::Step::kOpen, ec.value(), dbArgument);
    ::chmod(db.dir.c_str(), 0700);
    if (auto failed = toolFailure(
            RootStoreFailure::Step::kOpen,
            runCapture({kCertutil, "-N", "-d", dbArgument, "--empty-password"}), dbArgument)) {
      return failed;
    }
  }
  int code = 0;
  std::optional<std::string> listing = nssListing(dbArgument, code);
  if (!listing) return failure(RootStoreFailure::Step::kOpen, code, dbArgument);
  if (nssTrusts(dbArgument, *listing, name, body)) return std::nullopt;
  // Whatever else holds our nickname (an earlier version's shared root, another set of this
  // user's) must not stay trusted beside the new root.
  if (auto failed = removeFromNss(dbArgument, name)) return failed;
  // The certificate goes in on standard input: no file of ours ever lies in the user's folders.
  return toolFailure(
      RootStoreFailure::Step::kAdd,
      runCapture({kCertutil, "-A", "-d", dbArgument, "-n", nickname(name), "-t", "C,,"}, pem),
      dbArgument);
}

std::string packFailure(const RootStoreFailure& failed) {
  std::string record;
  pack(record, std::to_string(static_cast<int>(failed.step)));
  pack(record, std::to_string(failed.code));
  pack(record, failed.store);
  std::string out;
  pack(out, record);
  return out;
}

// One child as the databases' owner runs `change` on each database; its failures come back
// packed.
std::vector<RootStoreFailure> changeUserDatabases(
    const std::function<std::optional<RootStoreFailure>(const NssDatabase&)>& change) {
  const Owner owner = databaseOwner();
  int error = 0;
  std::optional<std::string> packed = asOwner(
      owner,
      [&] {
        std::string out;
        for (const NssDatabase& db : nssDatabases(owner.home)) {
          if (auto failed = change(db)) out += packFailure(*failed);
        }
        return out;
      },
      error);
  const std::string who = owner.home.empty() ? "NSS databases" : owner.home;
  std::optional<std::vector<std::string>> records;
  if (packed) records = unpack(*packed);
  if (!records) return {{RootStoreFailure::Step::kOpen, packed ? EPROTO : error, who}};
  std::vector<RootStoreFailure> failures;
  for (const std::string& record : *records) {
    std::optional<std::vector<std::string>> fields = unpack(record);
    if (!fields || fields->size() != 3) return {{RootStoreFailure::Step::kOpen, EPROTO, who}};
    failures.push_back(
        {toInt((*fields)[0]) == 0 ? RootStoreFailure::Step::kOpen : RootStoreFailure::Step::kAdd,
         toInt((*fields)[1]), (*fields)[2]});
  }
  return failures;
}

// ---- the trust check ----

RootStoreState stateOf(RootStoreState::Kind kind, std::string store,
                       const std::vector<RootCertificateText>& roots,
                       const std::function<bool(const RootCertificateText&)>& trusts) {
  RootStoreState state{kind, std::move(store), RootStoreState::Trust::kTrusted, {}};
  for (const RootCertificateText& root : roots) {
    if (!trusts(root)) state.missing.emplace_back(root.name);
  }
  if (!state.missing.empty()) state.trust = RootStoreState::Trust::kMissing;
  return state;
}

RootStoreState missingEverywhere(RootStoreState::Kind kind, std::string store,
                                 const std::vector<RootCertificateText>& roots,
                                 RootStoreState::Trust trust) {
  RootStoreState state{kind, std::move(store), trust, {}};
  for (const RootCertificateText& root : roots) state.missing.emplace_back(root.name);
  return state;
}

RootStoreState checkNss(const NssDatabase& db, const std::vector<RootCertificateText>& roots) {
  const std::string dbArgument = "sql:" + db.dir;
  if (!fileTest(db.dir + "/cert9.db")) {
    // A database never made trusts nothing; one that cannot be looked into is unreadable.
    bool absent = ::access((db.dir + "/cert9.db").c_str(), F_OK) != 0 &&
                  (errno == ENOENT || errno == ENOTDIR);
    return missingEverywhere(
        db.kind, db.dir, roots,
        absent ? RootStoreState::Trust::kMissing : RootStoreState::Trust::kUnreadable);
  }
  int code = 0;
  std::optional<std::string> listing = nssListing(dbArgument, code);
  if (!listing) {
    return missingEverywhere(db.kind, db.dir, roots, RootStoreState::Trust::kUnreadable);
  }
  return stateOf(db.kind, db.dir, roots, [&](const RootCertificateText& root) {
    std::optional<std::string> body = pemBody(root.pem);
    return body && nssTrusts(dbArgument, *listing, root.name, *body);
  });
}

RootStoreState checkBundle(const std::vector<RootCertificateText>& roots) {
  const SystemStore store = systemStore();
  const std::string bundle = store.bundle.empty() ? kDefaultBundle : store.bundle;
  std::optional<std::string> text = readTextFile(bundle);
  if (!text) {
    return missingEverywhere(RootStoreState::Kind::kSystemBundle, bundle, roots,
                             RootStoreState::Trust::kUnreadable);
  }
  std::vector<std::string> bodies = pemBodies(*text);
  return stateOf(RootStoreState::Kind::kSystemBundle, bundle, roots,
                 [&](const RootCertificateText& root) {
                   std::optional<std::string> body = pemBody(root.pem);
                   return body && holds(bodies, *body);
                 });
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

std::vector<std::string> userRootStores() {
  std::string home = homeFolder();
  if (home == "/") home.clear();
  std::vector<std::string> stores;
  for (const NssDatabase& db : nssDatabases(home)) stores.push_back(db.dir);
  return stores;
}

std::vector<RootStoreFailure> installRootCertificate(std::string_view name, std::string_view pem) {
  std::optional<std::string> body = pemBody(pem);
  if (!body) return {{RootStoreFailure::Step::kAdd, EINVAL, std::string(name)}};
  const Scope stores = scope();
  std::vector<RootStoreFailure> failures;
  if (stores.system) {
    if (auto failed = installInSystemStore(name, pem, *body))
      failures.push_back(std::move(*failed));
  }
  if (stores.user) {
    for (RootStoreFailure& failed : changeUserDatabases(
             [&](const NssDatabase& db) { return installInNss(db, name, pem, *body); })) {
      failures.push_back(std::move(failed));
    }
  }
  return failures;
}

std::vector<RootStoreFailure> removeRootCertificates(const std::vector<std::string>& names) {
  const Scope stores = scope();
  std::vector<RootStoreFailure> failures;
  if (stores.system) {
    if (auto failed = removeFromSystemStore(names)) failures.push_back(std::move(*failed));
  }
  if (stores.user) {
    for (RootStoreFailure& failed : changeUserDatabases([&](const NssDatabase& db) {
           std::optional<RootStoreFailure> first;
           // A database never made holds nothing of ours; none is made here.
           if (!fileTest(db.dir + "/cert9.db")) return first;
           for (const std::string& name : names) {
             if (auto failed = removeFromNss("sql:" + db.dir, name); failed && !first) {
               first = std::move(failed);
             }
           }
           return first;
         })) {
      failures.push_back(std::move(failed));
    }
  }
  return failures;
}

std::vector<RootStoreState> checkRootCertificates(const std::vector<RootCertificateText>& roots) {
  std::vector<RootStoreState> states;
  const Scope stores = scope();
  if (stores.system) states.push_back(checkBundle(roots));
  if (!stores.user) return states;

  const Owner owner = databaseOwner();
  int error = 0;
  std::optional<std::string> packed = asOwner(
      owner,
      [&] {
        std::string out;
        for (const NssDatabase& db : nssDatabases(owner.home)) {
          RootStoreState state = checkNss(db, roots);
          std::string record;
          pack(record, std::to_string(static_cast<int>(state.kind)));
          pack(record, std::to_string(static_cast<int>(state.trust)));
          pack(record, state.store);
          for (const std::string& missing : state.missing) pack(record, missing);
          pack(out, record);
        }
        return out;
      },
      error);
  std::optional<std::vector<std::string>> records;
  if (packed) records = unpack(*packed);
  if (!records) {
    states.push_back(missingEverywhere(RootStoreState::Kind::kNssDatabase,
                                       owner.home.empty() ? "NSS databases" : owner.home, roots,
                                       RootStoreState::Trust::kUnreadable));
    return states;
  }
  for (const std::string& record : *records) {
    std::optional<std::vector<std::string>> fields = unpack(record);
    if (!fields || fields->size() < 3) continue;
    RootStoreState state{static_cast<RootStoreState::Kind>(std::clamp(toInt((*fields)[0]), 0, 2)),
                         (*fields)[2],
                         static_cast<RootStoreState::Trust>(std::clamp(toInt((*fields)[1]), 0, 2)),
                         {fields->begin() + 3, fields->end()}};
    states.push_back(std::move(state));
  }
  return states;
}

}  // namespace qm::platform
