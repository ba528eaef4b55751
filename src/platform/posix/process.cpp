/*
 * Starts, finds and stops processes. A command is either handed to /bin/sh or split into arguments
 * and resolved against the program's own folder and PATH. It then either runs to completion
 * through posix::run or starts detached: a double fork leaves the program under a new session, and
 * a close-on-exec pipe carries back any exec failure. Processes are found by scanning /proc for
 * numeric entries whose exe link has the wanted base name and whose real uid equals this process's
 * effective uid. killProcesses sends SIGKILL to those matches other than itself.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths.h"
#include "platform/posix/internal.h"
#include "platform/posix/spawn.h"

// Passed to execve, so a detached program gets this process's environment as it stands.
extern char** environ;

namespace qm::platform {

namespace {

constexpr const char* kShell = "/bin/sh";
// Searched only when PATH is not set at all.
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// Only these four count as separators in splitCommandLine; other whitespace such as '\v' stays
// part of an argument.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case folding covers ASCII letters only, e.g. "Foo" and "fOO" match when exactCase is false, but
// accented letters must match exactly.
bool sameName(std::string_view a, std::string_view b, bool exactCase) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (exactCase ? a[i] != b[i] : lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// stat follows links, so a link to an executable regular file also passes.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Program path and argument vector of a command; empty program when it cannot be found.
struct Launch {
  std::string program;
  std::vector<std::string> args;
  int error = 0;  // errno when the command cannot be started
};

// The error is ENOENT both for a command with no words and for a program that cannot be resolved.
// The shell path never fails here.
Launch prepare(const std::string& command, bool throughShell) {
  Launch launch;
  if (throughShell) {
    launch.program = kShell;
    launch.args = {"sh", "-c", command};
    return launch;
  }
  launch.args = splitCommandLine(command);
  if (launch.args.empty()) {
    launch.error = ENOENT;
    return launch;
  }
  launch.program = resolveProgram(launch.args[0]);
  if (launch.program.empty()) {
    launch.error = ENOENT;
    return launch;
  }
  // argv[0] becomes the name as typed, in native form and with executableName applied, not the
  // resolved full path.
  launch.args[0] = executableName(nativePath(launch.args[0]));
  return launch;
}

// The pointers point into the strings' own buffers, so args must outlive argv and must not be
// resized in between.
std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

// Retries only on EINTR. Any other failure returns -1 with errno set.
pid_t waitFor(pid_t pid, int* status) {
  pid_t done;
  do {
    done = ::waitpid(pid, status, 0);
  } while (done < 0 && errno == EINTR);
  return done;
}

// Child side of a detached start: only async-signal-safe calls from here on.
[[noreturn]] void execDetached(const char* program, char* const* argv, int errorPipe) {
  // If /dev/null cannot be opened, descriptors 0..2 stay as they were inherited.
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  // Nothing of ours leaks into the program (the error pipe is close-on-exec already).
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Runs only when close_range fails, and covers descriptors below 4096 only.
    for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Dispositions that cannot be changed, or signal numbers that are not in use, simply make
  // sigaction fail.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, environ);
  // execve returns only on failure. Its errno goes up the pipe, and 127 ends the grandchild.
  int error = errno;
  ssize_t ignored = ::write(errorPipe, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// Real user id of a process (first field of the "Uid:" line of its status); -1 when unknown.
uid_t realUserOf(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Uid:")) continue;
    char* end = nullptr;
    // strtoul skips the tab after "Uid:" and stops at the first of the line's ids, the real one.
    const unsigned long uid = std::strtoul(line.c_str() + 4, &end, 10);
    // No digits parsed means -1, the same as a missing line.
    return end == line.c_str() + 4 ? static_cast<uid_t>(-1) : static_cast<uid_t>(uid);
  }
  return static_cast<uid_t>(-1);
}

}  // namespace

// Splits on unquoted whitespace with a backslash and quote escape scheme. Empty or all-space input
// gives an empty vector.
std::vector<std::string> splitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (true) {
    while (i < n && isSpace(line[i])) ++i;
    if (i >= n) break;
    // In the first word backslashes are always literal and quotes only toggle quoting, so
    // "C:\dir\x" keeps its backslashes.
    const bool programName = out.empty();
    std::string arg;
    bool quoted = false;
    while (i < n) {
      char c = line[i];
      if (!quoted && isSpace(c)) break;
      if (c == '\\' && !programName) {
        // Backslashes are literal unless they precede a quote: 2n -> n and a quote mark,
        // 2n+1 -> n and a literal quote.
        std::size_t run = 0;
        while (i < n && line[i] == '\\') ++run, ++i;
        // Example: three backslashes then a quote gives one backslash and a literal quote; two
        // backslashes then a quote gives one backslash, and the quote then toggles quoting.
        if (i < n && line[i] == '"') {
          arg.append(run / 2, '\\');
          if (run % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(run, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes a doubled quote adds one literal quote and quoting continues.
        if (quoted && !programName && i + 1 < n && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes
          i += 2;
          continue;
        }
        // The quote mark itself is dropped, so a"b c"d is the single argument ab cd, and "" alone
        // yields an empty argument.
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

// argv[0] is skipped and the rest are joined with single spaces without any quoting. A null argv
// or entry ends the line early.
std::string joinArguments(int argc, const char* const* argv) {
  std::string line;
  for (int i = 1; i < argc && argv != nullptr; ++i) {
    if (argv[i] == nullptr) break;
    if (i > 1) line += ' ';
    line += argv[i];
  }
  return line;
}

// Returns the full path of the first executable candidate, or "" when none is found.
std::string resolveProgram(std::string_view name) {
  std::string given = nativePath(name);
  if (given.empty()) return {};
  // The executableName form is tried first, then the name as given if it differs.
  std::vector<std::string> candidates{executableName(given)};
  if (candidates.front() != given) candidates.push_back(given);
  // A name with a slash is checked only as given, never searched; a trailing slash rejects the
  // candidate.
  if (given.find('/') != std::string::npos) {
    for (const auto& candidate : candidates) {
      if (!candidate.empty() && candidate.back() != '/' && isExecutableFile(candidate)) {
        return candidate;
      }
    }
    return {};
  }
  std::vector<std::string> folders;
  // This program's own folder goes ahead of every PATH entry.
  if (std::string own = programFolder(); !own.empty()) folders.push_back(own);
  const char* path = posix::envValue("PATH");
  std::string_view rest = path != nullptr ? path : kDefaultPath;
  while (true) {
    auto colon = rest.find(':');
    std::string folder(rest.substr(0, colon));
    // An empty PATH entry means the current folder, e.g. "a::b" searches a, then ".", then b.
    folders.push_back(folder.empty() ? "." : folder);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  for (const auto& folder : folders) {
    for (const auto& candidate : candidates) {
      std::string full = folder + "/" + candidate;
      if (isExecutableFile(full)) return full;
    }
  }
  return {};
}

// Returns the status from posix::run when the command started, or 0 when it could not be resolved
// or started.
int runAndWait(const std::string& command, bool throughShell) {
  Launch launch = prepare(command, throughShell);
  if (launch.error != 0) return 0;
  posix::Spawn spawn;
  spawn.program = std::move(launch.program);
  spawn.arguments = std::move(launch.args);
  spawn.cleanSignals = true;
  spawn.closeOthers = true;
  posix::SpawnResult done = posix::run(spawn);
  return done.started ? done.status : 0;
}

// Returns 0 once the program has been exec'd, otherwise the errno of the step that failed.
int startDetached(const std::string& command, bool throughShell) {
  Launch launch = prepare(command, throughShell);
  if (launch.error != 0) return launch.error;
  auto argv = argvOf(launch.args);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  posix::UniqueFd readEnd(fds[0]);
  posix::UniqueFd writeEnd(fds[1]);
  // The child redirects 0..2, so the pipe must live above them.
  if (writeEnd.get() < 3) {
    // Descriptors 0..2 were free, so pipe2 handed one out; the copy at 3 or above keeps the
    // close-on-exec flag, and reset closes the low one.
    writeEnd.reset(::fcntl(writeEnd.get(), F_DUPFD_CLOEXEC, 3));
    if (!writeEnd.valid()) return errno;
  }

  // Double fork: the program is adopted by init and never becomes our zombie.
  pid_t child = ::fork();
  if (child < 0) return errno;
  // The intermediate child starts a new session, forks the program and exits at once, which lets
  // the parent reap it straight away.
  if (child == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild == 0) execDetached(launch.program.c_str(), argv.data(), writeEnd.get());
    // A failed fork of the grandchild is reported the same way as a failed exec.
    if (grandchild < 0) {
      int error = errno;
      ssize_t ignored = ::write(writeEnd.get(), &error, sizeof error);
      (void)ignored;
    }
    ::_exit(0);
  }
  // The parent's write end is closed so that the read below reaches end of file once the
  // grandchild's copy closes on exec or on exit.
  writeEnd.reset();
  int status = 0;
  // Reaps only the intermediate child; the program itself is never waited for.
  waitFor(child, &status);
  int error = 0;
  ssize_t got;
  do {
    got = ::read(readEnd.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  // A full int read back is the failing errno. End of file, meaning exec succeeded, or a short
  // read, counts as success.
  return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

std::vector<int> findProcesses(std::string_view imageName, bool exactCase) {
  std::vector<int> found;
  // An empty name finds nothing rather than matching every process.
  const std::string wanted = executableName(imageName);
  if (wanted.empty()) return found;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    // Only all-digit entries are processes; "self" and the other files are skipped.
    if (entry.empty() || entry.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    std::string exe = std::filesystem::read_symlink(it->path() / "exe", linkError).string();
    if (linkError || exe.empty()) continue;  // kernel thread, zombie or not ours to see
    constexpr std::string_view kDeleted = " (deleted)";
    // Strips the " (deleted)" suffix so a process whose binary was replaced on disk still matches
    // by name.
    if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) {
      exe.resize(exe.size() - kDeleted.size());
    }
    std::string_view base = exe;
    if (auto slash = base.rfind('/'); slash != std::string_view::npos)
      base.remove_prefix(slash + 1);
    // Root reads every user's exe link: another user's program is never this user's to find.
    if (sameName(base, wanted, exactCase) && realUserOf(entry) == ::geteuid()) {
      // The entry is all digits here, so stoi reads it as the pid.
      found.push_back(std::stoi(entry));
    }
  }
  return found;
}

bool isProcessRunning(std::string_view imageName) {
  return !findProcesses(imageName).empty();
}

// Matches by exact case, never signals this process itself, and counts only kills that succeeded.
int killProcesses(std::string_view imageName) {
  int signalled = 0;
  const int self = static_cast<int>(::getpid());
  for (int pid : findProcesses(imageName, true)) {
    if (pid != self && ::kill(pid, SIGKILL) == 0) ++signalled;
  }
  return signalled;
}

std::uint32_t currentProcessId() {
  return static_cast<std::uint32_t>(::getpid());
}

std::uint32_t currentThreadId() {
  return static_cast<std::uint32_t>(::gettid());
}

// Calls the two runtime cleanups first, then _exit, which skips atexit handlers and static
// destructors.
void exitProcess(int code) {
  posix::removeOwnChannels();
  posix::removeProcessRuntimeFolders();
  ::_exit(code);
}

}  // namespace qm::platform
