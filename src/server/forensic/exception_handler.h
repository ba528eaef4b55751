// The process-wide crash handler: one installed handler for fatal signals and a stack of
// callbacks that run, newest first and each at most once, when the process crashes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "platform/crash_signals.h"
#include "server/forensic/pattern.h"

namespace ZD::OS::Linux::Forensic {

// What a callback learns about the crash.
using ExceptionPointers = qm::platform::CrashSignal;

namespace Detail {

class IHandler {
 public:
  virtual ~IHandler() = default;
  virtual void Install() = 0;
};

class IExceptionCallBack {
 public:
  virtual ~IExceptionCallBack() = default;
  // Runs inside the signal handler: async-signal-safe calls only. The result is not used.
  virtual std::uint32_t OnException(const ExceptionPointers* pointers) = 0;
};

// Alternative 0 takes no argument, alternative 1 the crash. A null owner is skipped.
using CallBackEntry =
    std::variant<std::unique_ptr<std::function<void()>>, std::unique_ptr<IExceptionCallBack>>;

class ExceptionHandler : public ZD::Core::Pattern::Singleton<ExceptionHandler> {
 public:
  class UEF;

  virtual ~ExceptionHandler();
  ExceptionHandler(const ExceptionHandler&) = delete;
  ExceptionHandler& operator=(const ExceptionHandler&) = delete;

  // Takes sole ownership and destroys the previous handler; the caller then installs it.
  void SetHandler(std::unique_ptr<IHandler> handler);
  // Moves the entry onto the stack of callbacks (under the lock).
  void AddCallBack(CallBackEntry&& entry);
  // Runs and removes the callbacks, newest first, without taking the lock. A later Dispatch
  // finds none.
  void Dispatch(const ExceptionPointers* pointers);

 private:
  friend class ZD::Core::Pattern::Singleton<ExceptionHandler>;
  ExceptionHandler() = default;

  std::unique_ptr<IHandler> handler_;
  std::vector<CallBackEntry> callbacks_;
  // Callbacks that ran. Freeing memory inside a signal handler can deadlock (the crash may have
  // happened inside the allocator), so their objects go here, in room reserved beforehand, and
  // are destroyed with the singleton.
  std::vector<CallBackEntry> spent_;
  std::mutex mutex_;
};

// The fatal-signal handler: every crash signal of every thread goes to TopLevelFilter.
class ExceptionHandler::UEF : public IHandler {
 public:
  // Raises "Failed to install API. API = {}, Error code = {}" when a signal handler or the
  // alternate stack cannot be set up.
  void Install() override;
};

// Hands the crash to the singleton's callbacks; the signal's default action follows.
void TopLevelFilter(const ExceptionPointers& pointers);

}  // namespace Detail
}  // namespace ZD::OS::Linux::Forensic
