#include "platform/crash_signals.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

extern char** environ;

namespace qm::platform {
namespace {

constexpr int kSignals[kCrashSignalCount] = {SIGSEGV, SIGBUS,  SIGFPE, SIGILL,
                                             SIGABRT, SIGTRAP, SIGSYS};

std::atomic<CrashHook> installedHook{nullptr};
// The thread inside the hook, 0 before the first crash.
std::atomic<pid_t> handlingThread{0};
// Set once the handler is installed: threads started from then on get an alternate stack.
std::atomic<bool> altStacksWanted{false};

pid_t threadId() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

void restoreDefaultActions() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
}

// Sent again to this thread: a fault would meet its instruction again on return, but a signal
// that was sent (kill, abort) or that trapped past its instruction (int3, seccomp) would not.
// It stays pending until the handler returns and then ends the process by its default action.
void sendAgain(int signal) {
  ::syscall(SYS_tgkill, ::getpid(), threadId(), signal);
}

void onCrashSignal(int signal, siginfo_t* info, void* context) {
  int savedErrno = errno;
  pid_t self = threadId();
  pid_t expected = 0;
  if (!handlingThread.compare_exchange_strong(expected, self)) {
    if (expected == self) {
      // A crash inside the hook: no second dump, just the end.
      restoreDefaultActions();
      sendAgain(signal);
      errno = savedErrno;
      return;
    }
    // Another thread is writing the dump; the process ends when it is done.
    for (;;) ::pause();
  }
  CrashSignal crash;
  crash.signal = signal;
  crash.code = info != nullptr ? info->si_code : 0;
  // si_addr is only filled in by the kernel; a sent signal carries the sender there.
  if (info != nullptr && info->si_code > 0) {
    crash.address = reinterpret_cast<std::uint64_t>(info->si_addr);
  }
  crash.processId = ::getpid();
  crash.threadId = self;
  crash.signalInfo = reinterpret_cast<std::uint64_t>(info);
  crash.context = reinterpret_cast<std::uint64_t>(context);
  if (CrashHook hook = installedHook.load()) hook(crash);
  restoreDefaultActions();
  sendAgain(signal);
  errno = savedErrno;
}

std::size_t altStackSize() {
  long minimum = ::sysconf(_SC_MINSIGSTKSZ);
  std::size_t size = 64 * 1024;
  if (minimum > 0 && static_cast<std::size_t>(minimum) * 4 > size) {
    size = static_cast<std::size_t>(minimum) * 4;
  }
  return size;
}

// An alternate signal stack for the calling thread, with a guard page below it; a thread that
// already has one (a sanitizer's, say) keeps it.
class AltStack {
 public:
  AltStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
    std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    size_ = altStackSize() + page;
    void* memory =
        ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      error_ = errno;
      return;
    }
    ::mprotect(memory, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = size_ - page;
    if (::sigaltstack(&stack, nullptr) != 0) {
      error_ = errno;
      ::munmap(memory, size_);
      return;
    }
    memory_ = memory;
  }
  ~AltStack() {
    if (memory_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(memory_, size_);
  }
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;

  int error() const { return error_; }
  // The main thread's stack lives as long as the process.
  void keep() { memory_ = nullptr; }

 private:
  void* memory_ = nullptr;
  std::size_t size_ = 0;
  int error_ = 0;
};

struct ThreadStart {
  void* (*routine)(void*);
  void* argument;
};

void* startWithAltStack(void* raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  // Released when the routine returns, and by the unwinding of pthread_exit or cancellation.
  AltStack stack;
  return start.routine(start.argument);
}

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

PthreadCreate realPthreadCreate() {
  static const auto real = reinterpret_cast<PthreadCreate>(::dlsym(RTLD_NEXT, "pthread_create"));
  return real;
}

bool waitChild(pid_t child, int timeoutMs, int& status) {
  const timespec step{0, 10 * 1000 * 1000};
  for (int waited = 0;; waited += 10) {
    pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return true;
    if (done < 0 && errno != EINTR) return false;  // reaped elsewhere
    if (waited >= timeoutMs) {
      ::kill(child, SIGKILL);
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return false;
    }
    ::nanosleep(&step, nullptr);
  }
}

}  // namespace

int crashSignalNumber(int index) {
  return kSignals[index];
}

int installCrashSignals(CrashHook hook, const char** failedCall) {
  // No core file, ever: the one dump there is comes from the hook, and a core would put the
  // PINs and keys of the moment into a file wherever the system's core pattern says.
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer owns the fatal signals and their stacks and reports crashes itself; a helper
  // started from its handler (vfork on an alternate stack) breaks its shadow memory.
  (void)hook;
  (void)failedCall;
  return 0;
#endif
  static AltStack mainStack;
  if (mainStack.error() != 0) {
    *failedCall = "sigaltstack";
    return mainStack.error();
  }
  mainStack.keep();
  if (realPthreadCreate() == nullptr) {
    *failedCall = "dlsym";
    return ENOSYS;
  }
  installedHook.store(hook);
  struct sigaction action {};
  action.sa_sigaction = onCrashSignal;
  sigemptyset(&action.sa_mask);
  // Other crash signals wait while the hook runs; the handler sorts out who goes first.
  for (int signal : kSignals) sigaddset(&action.sa_mask, signal);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (int signal : kSignals) {
    if (::sigaction(signal, &action, nullptr) != 0) {
      *failedCall = "sigaction";
      return errno;
    }
  }
  altStacksWanted.store(true);
  return 0;
}

bool runCrashHelper(const char* const* argv, int timeoutMs) {
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return false;
  pid_t child = ::vfork();
  if (child == 0) {
    // The child shares our memory until execve: nothing here but system calls.
    if (go[0] == 0) {
      ::fcntl(0, F_SETFD, 0);
    } else if (::dup2(go[0], 0) < 0) {
      ::_exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve("/proc/self/exe", const_cast<char* const*>(argv), environ);
    ::_exit(127);
  }
  ::close(go[0]);
  if (child < 0) {
    ::close(go[1]);
    return false;
  }
  // Where Yama restricts tracing to descendants, the helper (our child) may still not trace its
  // parent without this; elsewhere the call fails harmlessly.
  ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0, 0, 0);
  char byte = 1;
  [[maybe_unused]] ssize_t written = ::write(go[1], &byte, 1);
  ::close(go[1]);
  int status = 0;
  if (!waitChild(child, timeoutMs, status)) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int crashHelperProgramError() {
  return ::access("/proc/self/exe", X_OK) == 0 ? 0 : errno;
}

bool waitCrashHelperGo() {
  char byte = 0;
  ssize_t got;
  do {
    got = ::read(0, &byte, 1);
  } while (got < 0 && errno == EINTR);
  return got == 1;
}

}  // namespace qm::platform

// Every thread needs its own alternate stack for a stack overflow to reach the handler, and
// threads are started by libraries too (the HTTPS daemons): so thread creation passes through
// here and the new thread sets one up before it runs its routine.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*routine)(void*), void* argument) {
  using namespace qm::platform;
  PthreadCreate real = realPthreadCreate();
  if (real == nullptr) return EAGAIN;
  if (!altStacksWanted.load(std::memory_order_relaxed)) {
    return real(thread, attributes, routine, argument);
  }
  auto* start = new (std::nothrow) ThreadStart{routine, argument};
  if (start == nullptr) return real(thread, attributes, routine, argument);
  int result = real(thread, attributes, startWithAltStack, start);
  if (result != 0) delete start;
  return result;
}
