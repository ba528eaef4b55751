#include "platform/self_delete.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/posix/internal.h"
#include "platform/process.h"

extern char** environ;

namespace qm::platform {

std::string selfDeleteCommand(const std::string& path, int delaySeconds) {
  std::string quoted = "'";
  for (char c : path) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return "sleep " + std::to_string(delaySeconds) + "; rm -f -- " + quoted;
}

bool packageOwns(const std::string& path) {
  // dpkg-query -S answers "<package>: <path>" for an owned file (its database is its own).
  constexpr char kQuery[] = "/usr/bin/dpkg-query";
  if (::access(kQuery, X_OK) != 0) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix::UniqueFd readEnd(fds[0]);
  posix::UniqueFd writeEnd(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = kQuery;
  std::string option = "-S";
  std::string argument = path;
  char* argv[] = {program.data(), option.data(), argument.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, kQuery, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  writeEnd.reset();
  if (rc != 0) return false;
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A path with pattern characters may match other files: only the path itself counts.
  const std::string owned = ": " + path;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + start, end - start);
    if (line.size() > owned.size() && line.ends_with(owned)) return true;
    start = end + 1;
  }
  return false;
}

bool scheduleSelfDelete(int delaySeconds) {
  std::error_code error;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  // Already gone (" (deleted)"), or unknown: nothing to remove.
  if (error || path.empty() || path.ends_with(" (deleted)")) return false;
  // An installed package's worker stays: dpkg removes it, and an uninstall check run by hand
  // must not break the installation.
  if (packageOwns(path)) return false;
  return startDetached(selfDeleteCommand(path, delaySeconds), true) == 0;
}

}  // namespace qm::platform
