/*
 * Holds the singleton's stack of callbacks and routes crashes to it: UEF::Install registers a
 * capture-free lambda that forwards each reported crash to TopLevelFilter, which calls Dispatch on
 * the instance, while AddCallBack fills the stack beforehand under the lock.
 */
#include "server/forensic/exception_handler.h"

#include <fmt/format.h>

#include <stdexcept>

namespace ZD::OS::Linux::Forensic::Detail {

ExceptionHandler::~ExceptionHandler() = default;

void ExceptionHandler::SetHandler(std::unique_ptr<IHandler> handler) {
  handler_ = std::move(handler);
}

void ExceptionHandler::AddCallBack(CallBackEntry&& entry) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Both reservations come first, so a failure leaves the entry with the caller.
  callbacks_.reserve(callbacks_.size() + 1);
  // Room for every pending callback plus this one, so each push_back into spent_ in Dispatch fits
  // without allocating.
  spent_.reserve(spent_.size() + callbacks_.size() + 1);
  callbacks_.push_back(std::move(entry));
}

void ExceptionHandler::Dispatch(const ExceptionPointers* pointers) {
  while (!callbacks_.empty()) {
    CallBackEntry& entry = callbacks_.back();
    if (entry.index() == 0) {
      if (auto& callBack = std::get<0>(entry); callBack && *callBack) (*callBack)();
    } else if (auto& callBack = std::get<1>(entry); callBack) {
      callBack->OnException(pointers);
    }
    // Moved out before pop_back so the callback object is not destroyed, and its memory not freed,
    // inside the signal handler.
    spent_.push_back(std::move(entry));
    callbacks_.pop_back();
  }
}

void ExceptionHandler::UEF::Install() {
  const char* failedCall = "";
  int error = qm::platform::installCrashSignals(
      [](const qm::platform::CrashSignal& crash) { TopLevelFilter(crash); }, &failedCall);
  if (error != 0) {
    throw std::runtime_error(
        fmt::format("Failed to install API. API = {}, Error code = {}", failedCall, error));
  }
}

void TopLevelFilter(const ExceptionPointers& pointers) {
  ExceptionHandler::Instance().Dispatch(&pointers);
}

}  // namespace ZD::OS::Linux::Forensic::Detail
