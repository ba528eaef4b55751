/*
 * Supplies the shared-library suffix and path separator for POSIX, and zeroes memory with
 * explicit_bzero, which is not optimised away.
 */
#include <string.h>

#include "platform/common/component_runtime_os.h"
#include "platform/component_runtime.h"

namespace qm::com {

namespace os {
const char kComponentSuffix[] = ".so";
const char kPathSeparator[] = "/";
}  // namespace os

void secureZero(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) ::explicit_bzero(data, size);
}

}  // namespace qm::com
