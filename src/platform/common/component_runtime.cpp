/*
 * Implements a small in-process component runtime: braced GUID text and parsing, length-prefixed
 * UTF-16 strings, one-dimensional arrays, variant clearing, per-thread initialization counting,
 * and object creation. createInstance needs initialize() first on the calling thread, builds the
 * library path from the component folder and the class id, loads the library once into a
 * process-wide map guarded by a mutex, and calls its factory. The factory gets the table from
 * runtimeApi, whose entries forward to this file's own string, array and variant functions, so a
 * component allocates and frees in the same layout used here.
 */
#include "platform/component_runtime.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/common/component_runtime_os.h"
#include "platform/dynlib.h"
#include "platform/paths.h"

namespace qm::com {

namespace {

// Each thread has its own count: the first initialize() on a thread returns S_OK, later calls
// S_FALSE, and uninitialize() never takes it below zero.
thread_local int tInitializeCount = 0;

// Component libraries loaded by this runtime, by path. They are closed only when the runtime
// itself goes away (its module is unloaded or the process ends), so an object can never outlive
// its code.
struct LoadedLibraries {
  // Guards byPath across threads calling createInstance.
  std::mutex mutex;
  std::map<std::string, platform::DynamicLibrary> byPath;
};

// Built on first use, and stays in place until the runtime itself goes away.
LoadedLibraries& loadedLibraries() {
  static LoadedLibraries libraries;
  return libraries;
}

constexpr HRESULT kErrorInDll = static_cast<HRESULT>(0x800401F9u);  // no factory in the library
// (4294967295 - 4) / 4 = 1073741822 units; at two bytes per unit, length * sizeof(OLECHAR) stays
// inside 32 bits.
constexpr std::uint32_t kMaxBstrUnits = (UINT32_MAX - sizeof(std::uint32_t)) / 4;

// A string points just past its 4-byte length prefix; stepping back gives the start of the block
// from malloc, which free needs.
unsigned char* bstrBlock(BSTR text) {
  return reinterpret_cast<unsigned char*>(text) - sizeof(std::uint32_t);
}

// Returns -1 for any non-hex character, which parseGuid turns into a refusal.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// C entry points of the table handed to components.
BSTR apiAllocStringLen(const OLECHAR* text, std::uint32_t length) {
  return sysAllocStringLen(text, length);
}
BSTR apiAllocStringUtf8(const char* text, std::size_t length) {
  // A null text gives an empty view whatever length was passed.
  return sysAllocStringUtf8(text == nullptr ? std::string_view() : std::string_view(text, length));
}
void apiFreeString(BSTR text) {
  sysFreeString(text);
}
std::uint32_t apiStringLen(const OLECHAR* text) {
  return sysStringLen(text);
}
SAFEARRAY* apiCreateVector(VARTYPE elementType, std::int32_t lowerBound, ULONG count) {
  return safeArrayCreateVector(elementType, lowerBound, count);
}
HRESULT apiDestroy(SAFEARRAY* array) {
  return safeArrayDestroy(array);
}
HRESULT apiVariantClear(VARIANT* value) {
  return variantClear(value);
}

}  // namespace

// ---- identifiers ----

std::string guidText(const Guid& id) {
  // 32 hex digits, 4 hyphens and 2 braces make 38 characters, plus the terminating zero.
  char text[39];
  // The first two data4 bytes form the fourth group and the other six the fifth group.
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(id.data1), id.data2, id.data3, id.data4[0], id.data4[1],
                id.data4[2], id.data4[3], id.data4[4], id.data4[5], id.data4[6], id.data4[7]);
  return text;
}

std::optional<Guid> parseGuid(std::string_view text) {
  // Only the full braced form is accepted, such as "{01234567-89AB-CDEF-0123-456789ABCDEF}".
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::nullopt;
  // Hex digit positions between the braces; hyphens at 8, 13, 18, 23.
  std::uint8_t bytes[16];
  std::size_t count = 0;
  // The position inner is counted from just after the opening brace; every hex group has an even
  // length, so reading two digits at a time always lands on the next hyphen or group.
  for (std::size_t i = 1; i + 1 < text.size();) {
    std::size_t inner = i - 1;
    if (inner == 8 || inner == 13 || inner == 18 || inner == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int high = hexValue(text[i]);
    // At the last step text[i + 1] can be the closing brace, and hexValue rejects it.
    int low = hexValue(text[i + 1]);
    // The count check keeps the writes inside bytes.
    if (high < 0 || low < 0 || count == sizeof bytes) return std::nullopt;
    bytes[count++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  if (count != sizeof bytes) return std::nullopt;
  Guid id;
  // Bytes are taken in text order, most significant first: "{01234567-..." gives data1 0x01234567.
  id.data1 = static_cast<std::uint32_t>(bytes[0]) << 24 |
             static_cast<std::uint32_t>(bytes[1]) << 16 |
             static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
  id.data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  id.data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) id.data4[i] = bytes[8 + i];
  return id;
}

// The file name is the uppercase braced class id followed by the system's component suffix.
std::string componentFileName(const Guid& classId) {
  return guidText(classId) + os::kComponentSuffix;
}

// ---- texts ----

BSTR sysAllocString(const OLECHAR* text) noexcept {
  // Null gives null here, while sysAllocStringLen takes a null text and returns zeroed units.
  if (text == nullptr) return nullptr;
  std::size_t length = std::char_traits<char16_t>::length(text);
  if (length > kMaxBstrUnits) return nullptr;
  return sysAllocStringLen(text, static_cast<std::uint32_t>(length));
}

BSTR sysAllocStringLen(const OLECHAR* text, std::uint32_t length) noexcept {
  if (length > kMaxBstrUnits) return nullptr;
  // The prefix stores the byte count, not the unit count.
  std::uint32_t bytes = length * static_cast<std::uint32_t>(sizeof(OLECHAR));
  // The block is the 4-byte prefix, the units, and one zero unit: length 3 takes 4 + 6 + 2 = 12
  // bytes.
  auto* block = static_cast<unsigned char*>(std::malloc(sizeof bytes + bytes + sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &bytes, sizeof bytes);
  auto* units = reinterpret_cast<OLECHAR*>(block + sizeof bytes);
  if (text != nullptr) {
    std::memcpy(units, text, bytes);
  } else {
    std::memset(units, 0, bytes);
  }
  units[length] = u'\0';
  // Callers get the units, not the block, so the text can be read as a zero-ended UTF-16 string.
  return units;
}

BSTR sysAllocStringUtf8(std::string_view text) noexcept {
  // Any exception from the conversion or from building wide becomes nullptr, which keeps the
  // function noexcept.
  try {
    std::u16string wide = utf8ToUtf16(text);
    if (wide.size() > kMaxBstrUnits) return nullptr;
    BSTR result = sysAllocStringLen(wide.data(), static_cast<std::uint32_t>(wide.size()));
    // The source may be a PIN: leave no copy behind.
    secureZero(wide.data(), wide.size() * sizeof(char16_t));
    return result;
  } catch (...) {
    return nullptr;
  }
}

void sysFreeString(BSTR text) noexcept {
  // Null is ignored.
  if (text != nullptr) std::free(bstrBlock(text));
}

std::uint32_t sysStringLen(const OLECHAR* text) noexcept {
  return bstrLength(text);
}

std::uint32_t sysStringByteLen(const OLECHAR* text) noexcept {
  return bstrLength(text) * static_cast<std::uint32_t>(sizeof(OLECHAR));
}

void sysFreeStringWiped(BSTR text) noexcept {
  if (text == nullptr) return;
  // Clears the units and the terminating zero; the length prefix is left as it is.
  secureZero(text, sysStringByteLen(text) + sizeof(OLECHAR));
  sysFreeString(text);
}

// Null gives nullopt, so callers can tell it apart from an empty text.
std::optional<std::string> bstrToUtf8(const OLECHAR* text) {
  if (text == nullptr) return std::nullopt;
  return utf16ToUtf8(bstrView(text));
}

// ---- arrays and variants ----

SAFEARRAY* safeArrayCreateVector(VARTYPE elementType, std::int32_t lowerBound,
                                 ULONG count) noexcept {
  ULONG elementSize;
  std::uint16_t features = 0;
  // Only these element types are supported, and any other returns null; the feature flags tell
  // safeArrayDestroy which elements need releasing.
  switch (elementType) {
    case VT_VARIANT:
      elementSize = sizeof(VARIANT);
      features = FADF_VARIANT;
      break;
    case VT_BSTR:
      elementSize = sizeof(BSTR);
      features = FADF_BSTR;
      break;
    case VT_I4:
    case VT_INT:
      elementSize = sizeof(std::int32_t);
      break;
    case VT_I2:
    case VT_BOOL:
      elementSize = sizeof(std::int16_t);
      break;
    default:
      return nullptr;
  }
  // The upper bound must be representable.
  if (count > 0 && static_cast<long long>(lowerBound) + count - 1 > INT32_MAX) return nullptr;
  auto* array = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
  if (array == nullptr) return nullptr;
  // With count 0, pvData stays null from the calloc of the header.
  if (count > 0) {
    array->pvData = std::calloc(count, elementSize);  // zero: VT_EMPTY variants, null BSTRs
    if (array->pvData == nullptr) {
      std::free(array);
      return nullptr;
    }
  }
  array->cDims = 1;
  array->fFeatures = features;
  array->cbElements = elementSize;
  // The bound is element count first, then the lower bound.
  array->rgsabound[0] = SAFEARRAYBOUND{count, lowerBound};
  return array;
}

HRESULT safeArrayDestroy(SAFEARRAY* array) noexcept {
  if (array == nullptr) return S_OK;
  // A header that is not one-dimensional releases no elements; only the data block and the header
  // are freed.
  ULONG count = array->cDims == 1 ? array->rgsabound[0].cElements : 0;
  if (array->pvData != nullptr) {
    // Arrays of integers and booleans have neither flag, so their data is freed without any
    // per-element step.
    if (array->fFeatures & FADF_VARIANT) {
      auto* items = static_cast<VARIANT*>(array->pvData);
      for (ULONG i = 0; i < count; ++i) variantClear(&items[i]);
    } else if (array->fFeatures & FADF_BSTR) {
      auto* items = static_cast<BSTR*>(array->pvData);
      for (ULONG i = 0; i < count; ++i) sysFreeString(items[i]);
    }
    std::free(array->pvData);
  }
  std::free(array);
  return S_OK;
}

HRESULT safeArrayGetLBound(const SAFEARRAY* array, std::uint32_t dimension,
                           std::int32_t* bound) noexcept {
  if (array == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dimension != 1 || array->cDims != 1) return DISP_E_BADINDEX;
  *bound = array->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT safeArrayGetUBound(const SAFEARRAY* array, std::uint32_t dimension,
                           std::int32_t* bound) noexcept {
  if (array == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dimension != 1 || array->cDims != 1) return DISP_E_BADINDEX;
  // Worked in long long: lower bound 0 with 0 elements gives -1, which is returned as the upper
  // bound of an empty array.
  long long upper =
      static_cast<long long>(array->rgsabound[0].lLbound) + array->rgsabound[0].cElements - 1;
  if (upper > INT32_MAX) return DISP_E_BADINDEX;
  *bound = static_cast<std::int32_t>(upper);
  return S_OK;
}

HRESULT variantClear(VARIANT* value) noexcept {
  if (value == nullptr) return E_INVALIDARG;
  VARTYPE vt = value->vt;
  // A by-reference value is only reset; an array is destroyed together with its elements.
  if (vt & VT_BYREF) {
    // Borrowed: nothing to release.
  } else if (vt & VT_ARRAY) {
    safeArrayDestroy(value->parray);
  } else {
    switch (vt) {
      case VT_BSTR:
        sysFreeString(value->bstrVal);
        break;
      case VT_EMPTY:
      case VT_NULL:
      case VT_I2:
      case VT_I4:
      case VT_INT:
      case VT_BOOL:
        break;
      default:
        // An unknown type returns before variantInit, so the value is left as it was.
        return DISP_E_BADVARTYPE;
    }
  }
  variantInit(value);
  return S_OK;
}

// ---- objects ----

HRESULT initialize() noexcept {
  // Postfix: the count is compared before it is increased, so only the first call on a thread sees
  // 0.
  return tInitializeCount++ == 0 ? S_OK : S_FALSE;
}

void uninitialize() noexcept {
  if (tInitializeCount > 0) --tInitializeCount;
}

bool initializedOnThisThread() noexcept {
  return tInitializeCount > 0;
}

const ComponentRuntimeApi& runtimeApi() noexcept {
  // Aggregate initialization: the entries must stay in the order of the struct's fields, and the
  // first field carries the table's size.
  static const ComponentRuntimeApi api = {
      sizeof(ComponentRuntimeApi),
      apiAllocStringLen,
      apiAllocStringUtf8,
      apiFreeString,
      apiStringLen,
      apiCreateVector,
      apiDestroy,
      apiVariantClear,
  };
  return api;
}

HRESULT createInstance(const Guid& classId, IUnknown* outer, std::uint32_t context,
                       const Guid& interfaceId, void** object) noexcept {
  // Cleared first, so every failure path below leaves the out pointer null.
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // Calls made before initialize() on this thread are refused.
  if (!initializedOnThisThread()) return CO_E_NOTINITIALIZED;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  // Only in-process creation is served.
  if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  try {
    std::string folder = platform::componentFolder();
    if (folder.empty()) return REGDB_E_CLASSNOTREG;
    std::string path = folder + os::kPathSeparator + componentFileName(classId);

    ComponentFactory factory = nullptr;
    {
      LoadedLibraries& libraries = loadedLibraries();
      std::lock_guard lock(libraries.mutex);
      // Each path is opened once; later creations reuse the library kept in the map.
      auto found = libraries.byPath.find(path);
      if (found == libraries.byPath.end()) {
        auto library = platform::DynamicLibrary::open(path);
        if (!library) return REGDB_E_CLASSNOTREG;
        found = libraries.byPath.emplace(path, std::move(*library)).first;
      }
      // Looked up under the lock; because map entries are never removed, the factory pointer stays
      // valid after the lock is released.
      factory = found->second.function<ComponentFactory>(kComponentFactoryName);
    }
    if (factory == nullptr) return kErrorInDll;

    HRESULT result = factory(&runtimeApi(), &classId, &interfaceId, object);
    if (failed(result)) {
      *object = nullptr;
      return result;
    }
    // A factory that reports success but gives no object is turned into E_UNEXPECTED; other
    // success codes are passed through.
    return *object != nullptr ? result : E_UNEXPECTED;
  } catch (...) {
    *object = nullptr;
    return E_UNEXPECTED;
  }
}

// Only checks for a non-null object.
HRESULT run(IUnknown* object) noexcept {
  return object != nullptr ? S_OK : E_INVALIDARG;
}

}  // namespace qm::com
