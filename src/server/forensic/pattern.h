// Small patterns of the crash handler framework: a process-wide instance and a retry policy.
#pragma once

#include <chrono>
#include <cstdint>

namespace ZD::Core::Pattern {

// One instance per process, made on first use (thread-safe) and destroyed at a normal exit.
template <class T>
class Singleton {
 public:
  static T& Instance() {
    static T instance;
    return instance;
  }
};

namespace Detail {

// How often to try again, and how long to wait before each new try.
template <std::uint64_t Retries, std::uint64_t Seconds>
class DelayPolicy {
 public:
  virtual ~DelayPolicy() = default;
  virtual std::chrono::seconds Delay() = 0;

  std::uint64_t retries = Retries;  // retries left
};

}  // namespace Detail

// The same wait before every retry.
template <std::uint64_t Retries, std::uint64_t Seconds>
class Linear : public Detail::DelayPolicy<Retries, Seconds> {
 public:
  std::chrono::seconds Delay() override { return std::chrono::seconds(Seconds); }
};

}  // namespace ZD::Core::Pattern
