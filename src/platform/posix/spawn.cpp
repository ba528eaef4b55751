/*
 * Starts programs with posix_spawn and, for run(), feeds their standard input and collects their
 * standard output through pipes. spawnWith() turns a Spawn into file actions, signal attributes,
 * argv and an environment; run() then drives exchange() over the parent's pipe ends and reaps the
 * child with reap(). One deadline is computed before the child starts and shared by exchange() and
 * reap(), and reap() kills the child once it has passed. start() only spawns and returns the pid
 * without waiting.
 */
#include "platform/posix/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>

#include "platform/posix/internal.h"
#include "platform/posix/io.h"

// The process environment, used as is or as the base for the overrides.
extern char** environ;

namespace qm::platform::posix {

namespace {

// The name is the text before the first '=', or the whole entry when it has none.
std::string_view variableName(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// Each current entry whose name no override uses is kept, and then every override is appended in
// its given order. For example, PATH=/bin and HOME=/h with the override PATH=/x give HOME=/h,
// PATH=/x.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view current(*entry);
    bool replaced = false;
    for (const std::string& change : overrides) {
      if (variableName(change) == variableName(current)) replaced = true;
    }
    if (!replaced) result.emplace_back(current);
  }
  result.insert(result.end(), overrides.begin(), overrides.end());
  return result;
}

// The pointers point into texts, which must stay alive and unchanged until posix_spawn returns. A
// null pointer ends the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// posix_spawn's attribute and file-action objects, released whatever happens.
struct Actions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  Actions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~Actions() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;
};

// The child's ends of the pipes; the parent closes its copies once the program runs.
struct ChildEnds {
  UniqueFd input;
  UniqueFd output;
};

// The file actions are carried out in the order they are added. Standard error is set up after
// standard output, so kLikeOutput duplicates whatever descriptor 1 has already become.
pid_t spawnWith(const Spawn& spawn, ChildEnds& ends, int& error) {
  Actions a;
  if (ends.input.valid()) {
    posix_spawn_file_actions_adddup2(&a.actions, ends.input.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&a.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  switch (spawn.output) {
    case Spawn::Output::kInherit:
      break;
    case Spawn::Output::kDiscard:
      posix_spawn_file_actions_addopen(&a.actions, 1, "/dev/null", O_WRONLY, 0);
      break;
    case Spawn::Output::kCapture:
      posix_spawn_file_actions_adddup2(&a.actions, ends.output.get(), 1);
      break;
    case Spawn::Output::kFile:
      posix_spawn_file_actions_addopen(&a.actions, 1, spawn.outputFile.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0644);
      break;
  }
  switch (spawn.errors) {
    case Spawn::Errors::kInherit:
      break;
    case Spawn::Errors::kDiscard:
      posix_spawn_file_actions_addopen(&a.actions, 2, "/dev/null", O_WRONLY, 0);
      break;
    case Spawn::Errors::kLikeOutput:
      posix_spawn_file_actions_adddup2(&a.actions, 1, 2);
      break;
  }
  // This runs after the dup2 actions, so the pipe ends have already been copied onto 0 and 1
  // before every descriptor from 3 up is closed.
  if (spawn.closeOthers) posix_spawn_file_actions_addclosefrom_np(&a.actions, 3);
  // The child gets an empty signal mask and every signal at its default action.
  if (spawn.cleanSignals) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&a.attributes, &none);
    posix_spawnattr_setsigdefault(&a.attributes, &all);
    posix_spawnattr_setflags(&a.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  std::vector<std::string> argv = spawn.arguments;
  // With no arguments, argv[0] is the program path.
  if (argv.empty()) argv.push_back(spawn.program);
  std::vector<char*> argvPointers = pointers(argv);
  std::vector<std::string> envp;
  // A merged environment is built only when overrides exist; otherwise environ is passed as it is.
  if (!spawn.environment.empty()) envp = mergedEnvironment(spawn.environment);
  std::vector<char*> envpPointers = pointers(envp);

  pid_t pid = -1;
  error = ::posix_spawn(&pid, spawn.program.c_str(), &a.actions, &a.attributes, argvPointers.data(),
                        spawn.environment.empty() ? environ : envpPointers.data());
  // posix_spawn returns an error number instead of setting errno.
  return error == 0 ? pid : -1;
}

// Monotonic milliseconds, the same scale as every deadline here.
long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits for the child, killing it once the deadline (monotonic ms, < 0: none) has passed.
int reap(pid_t pid, long long deadline, bool& timedOut) {
  int status = 0;
  for (;;) {
    // With no deadline the wait blocks; otherwise the child is checked every 2 ms. After the kill,
    // the deadline becomes -1, so the next wait blocks until the killed child is reaped.
    pid_t done = ::waitpid(pid, &status, deadline < 0 ? 0 : WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return status;
    if (done == 0) {
      if (nowMs() >= deadline) {
        timedOut = true;
        ::kill(pid, SIGKILL);
        deadline = -1;
      } else {
        ::usleep(2000);
      }
    }
  }
}

// Feeds the input and collects the output together (neither side can then block the other),
// until the output ends or the deadline passes.
void exchange(UniqueFd& input, std::string_view bytes, UniqueFd& output, std::string* collected,
              long long deadline) {
  // With nothing to send, the pipe is closed at once and the program reads end-of-file.
  if (bytes.empty()) input.reset();
  while (input.valid() || output.valid()) {
    pollfd fds[2];
    int count = 0;
    int inputAt = -1;
    int outputAt = -1;
    if (input.valid()) {
      inputAt = count;
      fds[count++] = {input.get(), POLLOUT, 0};
    }
    if (output.valid()) {
      outputAt = count;
      fds[count++] = {output.get(), POLLIN, 0};
    }
    int wait = -1;
    if (deadline >= 0) {
      long long left = deadline - nowMs();
      // When the deadline has passed, the loop returns and leaves any open ends for run() to
      // close.
      if (left <= 0) return;
      wait = static_cast<int>(left);
    }
    int rc = ::poll(fds, static_cast<nfds_t>(count), wait);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return;
    if (inputAt >= 0 && fds[inputAt].revents != 0) {
      ssize_t n = (fds[inputAt].revents & POLLOUT) != 0
                      ? ::write(input.get(), bytes.data(), bytes.size())
                      : -1;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        input.reset();  // the program stopped reading
      } else {
        // A non-blocking write may take only part of the bytes, and the rest is sent on a later
        // pass.
        bytes.remove_prefix(static_cast<std::size_t>(n));
        if (bytes.empty()) input.reset();
      }
    }
    if (outputAt >= 0 && fds[outputAt].revents != 0) {
      char buffer[4096];
      ssize_t n = ::read(output.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // End-of-file or a read error closes the output end, and the loop ends once both ends are
      // closed.
      if (n <= 0) {
        output.reset();
      } else if (collected != nullptr) {
        collected->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
}

bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd, int& error) {
  int fds[2];
  // The ends are close-on-exec so that the parent's ends never reach the child. The child's ends
  // reach it only through the dup2 onto 0 or 1.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = errno;
    return false;
  }
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

}  // namespace

// For example, exit(3) gives 3 and death by signal 9 gives 137. A status that shows neither an
// exit nor a signal gives 0.
int exitStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus) & 0xFF;
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return 0;
}

SpawnResult run(const Spawn& spawn) {
  SpawnResult result;
  ChildEnds ends;
  UniqueFd inputWrite;
  UniqueFd outputRead;
  // A failed pipe returns with started false and the errno in error.
  if (spawn.input && !makePipe(ends.input, inputWrite, result.error)) return result;
  if (spawn.output == Spawn::Output::kCapture && !makePipe(outputRead, ends.output, result.error)) {
    return result;
  }
  // A program that stops reading its input must not end this process with SIGPIPE.
  if (inputWrite.valid()) ::fcntl(inputWrite.get(), F_SETFL, O_NONBLOCK);
  // The deadline is taken before the spawn, so the time limit also covers the time spent starting
  // the program.
  const long long deadline = spawn.timeLimitMs < 0 ? -1 : nowMs() + spawn.timeLimitMs;
  pid_t pid = spawnWith(spawn, ends, result.error);
  // This closes the parent's copies of the child's ends, so the output pipe reaches end-of-file
  // once the program and its inheritors have closed it.
  ends = {};
  if (pid < 0) return result;
  result.started = true;
  {
    // Writes to a pipe whose reader has gone fail with EPIPE instead of raising SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t before;
    // The mask applies to this thread only.
    pthread_sigmask(SIG_BLOCK, &pipe, &before);
    exchange(inputWrite, spawn.input.value_or(std::string()), outputRead,
             spawn.output == Spawn::Output::kCapture ? &result.output : nullptr, deadline);
    // A SIGPIPE raised meanwhile is taken back before the mask is restored.
    timespec none{0, 0};
    // A zero timeout drains any pending SIGPIPE without waiting.
    while (sigtimedwait(&pipe, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  // The pipes are closed before the wait, so a program still blocked on them sees them gone.
  inputWrite.reset();
  outputRead.reset();
  // The same deadline is used, so if exchange() stopped because time ran out, reap() kills the
  // child on its first check.
  result.status = exitStatus(reap(pid, deadline, result.timedOut));
  return result;
}

// No pipes are made here, so the error is cleared and the child's input comes from /dev/null.
pid_t start(const Spawn& spawn, int& error) {
  ChildEnds none;
  error = 0;
  return spawnWith(spawn, none, error);
}

}  // namespace qm::platform::posix
