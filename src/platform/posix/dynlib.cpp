/*
 * Owns a dlopen handle: open binds every symbol at load and keeps them local, symbol looks names
 * up, and close or the destructor gives the handle back. Moving leaves the source empty, so only
 * one object closes a handle.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>

#include <utility>

namespace qm::platform {

std::optional<DynamicLibrary> DynamicLibrary::open(const std::string& path, std::string* error) {
  ::dlerror();
  // An empty path never reaches dlopen, so dlerror, cleared just before, gives null and the fixed
  // text is reported.
  void* handle = path.empty() ? nullptr : ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error != nullptr) {
      const char* text = ::dlerror();
      *error = text != nullptr ? text : "empty library path";
    }
    return std::nullopt;
  }
  return DynamicLibrary(handle);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  close();
}

void* DynamicLibrary::symbol(const char* name) const {
  if (handle_ == nullptr || name == nullptr) return nullptr;
  return ::dlsym(handle_, name);
}

bool DynamicLibrary::close(std::string* error) {
  if (handle_ == nullptr) return true;
  ::dlerror();
  // The handle is cleared before dlclose, so after a failed close a later call simply returns
  // true.
  if (::dlclose(std::exchange(handle_, nullptr)) == 0) return true;
  if (error != nullptr) {
    const char* text = ::dlerror();
    *error = text != nullptr ? text : "unknown";
  }
  return false;
}

}  // namespace qm::platform
