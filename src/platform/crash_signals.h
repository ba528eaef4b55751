// Fatal signals: the process's "unhandled exception". A handler on an alternate signal stack
// (in every thread started after the install) hands the crash to one hook, then lets the signal's
// default action end the process, so whoever waits for it sees the signal in the exit status.
//
// Everything the hook does runs inside a signal handler: it may only use async-signal-safe
// calls, which is why the dump itself is written by a separate helper process
// (runCrashHelper), never by the crashed one.
#pragma once

#include <cstdint>

namespace qm::platform {

// One crash, as the handler saw it. The two addresses point into the crashed process (its
// signal frame) and are read from there by the dump helper.
struct CrashSignal {
  int signal = 0;
  int code = 0;               // si_code
  std::uint64_t address = 0;  // faulting address (si_addr)
  int processId = 0;
  int threadId = 0;              // the thread that met the signal
  std::uint64_t signalInfo = 0;  // address of the siginfo_t
  std::uint64_t context = 0;     // address of the ucontext_t
};

using CrashHook = void (*)(const CrashSignal& crash);

// The signals that end a process with a crash: SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT (an
// uncaught exception ends in it), SIGTRAP, SIGSYS.
inline constexpr int kCrashSignalCount = 7;
int crashSignalNumber(int index);

// Installs the handler for every crash signal and an alternate stack for the calling thread;
// threads started afterwards get one of their own. The hook runs once per process: a thread
// that crashes while another one is in the hook waits for the process to end, and a crash inside
// the hook ends the process at once. Returns 0, or the errno of the call that failed, and the
// name of that call in `failedCall`. In a build with AddressSanitizer nothing is installed: the
// sanitizer reports crashes itself.
int installCrashSignals(CrashHook hook, const char** failedCall);

// Runs the program `argv[0]` with `argv` (null-terminated) as a helper that may read this
// process: it is allowed to trace us (PR_SET_PTRACER), and it reads one byte from its standard
// input before it starts, which it gets once that permission is in place. Waits for it to end,
// at most `timeoutMs`. Async-signal-safe. True when the helper ended with exit code 0.
bool runCrashHelper(const char* const* argv, int timeoutMs);

// 0 when this program can be started again as the helper, else the errno that stops it.
int crashHelperProgramError();

// For the helper: waits until the crashed process allows it in (the byte on standard input).
bool waitCrashHelperGo();

}  // namespace qm::platform
