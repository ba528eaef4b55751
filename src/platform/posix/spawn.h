// The one way this layer starts a program with posix_spawn: what it is given, where its standard
// streams go, and whether the caller waits for it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qm::platform::posix {

struct Spawn {
  enum class Output { kInherit, kDiscard, kCapture, kFile };
  enum class Errors { kInherit, kDiscard, kLikeOutput };

  std::string program;                 // full path
  std::vector<std::string> arguments;  // argv, the program's own name first
  // "NAME=value" entries that replace or extend this process's environment.
  std::vector<std::string> environment;
  // Bytes for standard input; nullopt: /dev/null.
  std::optional<std::string> input;
  Output output = Output::kInherit;
  std::string outputFile;  // appended to, for kFile
  Errors errors = Errors::kInherit;
  // Signals back to their defaults and none blocked, whatever the starter had.
  bool cleanSignals = false;
  // No descriptor above the standard three reaches the program, close-on-exec or not.
  bool closeOthers = false;
  // Killed (SIGKILL) when it runs longer (milliseconds); < 0: no limit. For run() only.
  int timeLimitMs = -1;
};

struct SpawnResult {
  bool started = false;
  int error = 0;   // errno when not started
  int status = 0;  // exit status; 128 + the signal when one ended it
  bool timedOut = false;
  std::string output;  // standard output, for Output::kCapture
};

// Starts the program and waits for its end (feeding its input, collecting its output).
SpawnResult run(const Spawn& spawn);

// Starts the program and leaves it running; its pid, or the errno why not. Input and capture
// are not offered here: nobody would be left to feed or read them.
pid_t start(const Spawn& spawn, int& error);

// waitpid's status as an exit status: low 8 bits, or 128 + the signal.
int exitStatus(int waitStatus);

}  // namespace qm::platform::posix
