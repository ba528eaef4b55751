#include <cstddef>

#include "platform/common/component_runtime_os.h"
#include "platform/component_runtime.h"

namespace qm::com {

namespace os {
const char kComponentSuffix[] = ".dll";
const char kPathSeparator[] = "\\";
}  // namespace os

// The runtime's header declares the system's HRESULT names itself, so <windows.h> stays out:
// stores through a volatile pointer are never dropped as dead, unlike a plain memset.
void secureZero(void* data, std::size_t size) noexcept {
  auto* bytes = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; data != nullptr && i < size; ++i) bytes[i] = 0;
}

}  // namespace qm::com
