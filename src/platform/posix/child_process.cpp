/*
 * Launches a program through posix::start and wraps the resulting pid as a handle that owns the
 * child. Output and errors can be sent to a file. Moving the handle hands the pid over and leaves
 * the source at -1. Destroying or move-assigning over a live child kills it with SIGKILL and reaps
 * it. Once waitpid reports an exit, the status is cached in status_, and from then on kill and
 * requestStop send nothing.
 */
#include "platform/child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/posix/spawn.h"

namespace qm::platform {

std::optional<ChildProcess> ChildProcess::start(const std::string& program,
                                                const std::vector<std::string>& arguments,
                                                const std::vector<std::string>& environment,
                                                const std::string& outputFile) {
  posix::Spawn spawn;
  spawn.program = program;
  // The program itself becomes argv[0], so program "/bin/ls" with arguments {"-l"} runs with argv
  // {"/bin/ls", "-l"}.
  spawn.arguments = {program};
  spawn.arguments.insert(spawn.arguments.end(), arguments.begin(), arguments.end());
  spawn.environment = environment;
  if (!outputFile.empty()) {
    spawn.output = posix::Spawn::Output::kFile;
    spawn.outputFile = outputFile;
    spawn.errors = posix::Spawn::Errors::kLikeOutput;
  }
  spawn.cleanSignals = true;
  int error = 0;
  pid_t pid = posix::start(spawn, error);
  // The error code from posix::start is not passed on; a negative pid only yields nullopt.
  if (pid < 0) return std::nullopt;
  return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), status_(other.status_) {
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // running() polls with wait(0), so a child that has already ended is reaped here instead of
    // being signalled.
    if (running()) {
      kill();
      wait(-1);
    }
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    kill();
    wait(-1);
  }
}

bool ChildProcess::requestStop() {
  return pid_ > 0 && !status_ && ::kill(pid_, SIGTERM) == 0;
}

void ChildProcess::kill() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

std::optional<int> ChildProcess::wait(int timeoutMs) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!status_) {
    int status = 0;
    // A negative timeout blocks in waitpid; otherwise WNOHANG polls every 5 ms until the deadline,
    // so wait(0) makes exactly one poll. EINTR just loops.
    pid_t done = ::waitpid(pid_, &status, timeoutMs < 0 ? 0 : WNOHANG);
    if (done == pid_) {
      status_ = posix::exitStatus(status);
    } else if (done < 0 && errno != EINTR) {
      return std::nullopt;
    } else if (timeoutMs >= 0) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return status_;
}

bool ChildProcess::running() {
  return pid_ > 0 && !wait(0);
}

}  // namespace qm::platform
