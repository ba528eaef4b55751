/*
 * Fills caller buffers with random bytes from the advapi32 random export, which is looked up once
 * and cached for the life of the process. randomBytes splits large requests into calls the
 * export's ULONG length can take and reports false if the source is missing or any call fails.
 */
#include "platform/random.h"

#include "platform/win32/internal.h"

namespace qm::platform {

namespace {

using GenRandom = BOOLEAN(WINAPI*)(PVOID, ULONG);

// The system random source of advapi32, looked up once from the system folder.
GenRandom randomSource() {
  // The static initializer runs once, even across threads, and the library is never freed, so the
  // cached pointer stays valid.
  static const GenRandom source = [] {
    HMODULE advapi = ::LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (advapi == nullptr) return GenRandom{};
    return reinterpret_cast<GenRandom>(
        reinterpret_cast<void*>(::GetProcAddress(advapi, "SystemFunction036")));
  }();
  return source;
}

}  // namespace

bool randomBytes(void* buffer, std::size_t size) {
  GenRandom source = randomSource();
  if (source == nullptr) return false;
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // Requests are split into pieces; for example 0x10000001 bytes become a call for 0x10000000
    // and then one for 1.
    ULONG chunk = static_cast<ULONG>(size > 0x10000000 ? 0x10000000 : size);
    if (!source(bytes, chunk)) return false;
    bytes += chunk;
    size -= chunk;
  }
  return true;
}

}  // namespace qm::platform
