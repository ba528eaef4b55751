/*
 * Converts text in a named Windows code page to UTF-8. The name becomes a page number,
 * IsValidCodePage checks it, the bytes are decoded to UTF-16 with invalid bytes refused, and the
 * result is narrowed; an unknown name or undecodable input gives nullopt.
 */
#include "platform/code_page.h"

#include "platform/win32/internal.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace qm::platform {

namespace {

// The code pages the programs name; Big5 texts are code page 950.
std::optional<UINT> codePageNumber(const char* name) {
  if (name == nullptr) return std::nullopt;
  if (::strcasecmp(name, "CP950") == 0 || ::strcasecmp(name, "BIG5") == 0) return 950;
  if (::strncasecmp(name, "CP", 2) == 0) {
    char* end = nullptr;
    unsigned long number = std::strtoul(name + 2, &end, 10);
    // The digits must run to the end and give 1 to 65535: "cp1252" gives 1252, while "CP", "CP12x"
    // and "CP0" give nullopt.
    if (end != name + 2 && *end == '\0' && number > 0 && number < 65536) {
      return static_cast<UINT>(number);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> codePageToUtf8(std::string_view bytes, const char* codePage) {
  std::optional<UINT> page = codePageNumber(codePage);
  if (!page || !::IsValidCodePage(*page)) return std::nullopt;
  // Empty input is answered here, since a conversion call over zero bytes fails.
  if (bytes.empty()) return std::string();
  int size = ::MultiByteToWideChar(*page, MB_ERR_INVALID_CHARS, bytes.data(),
                                   static_cast<int>(bytes.size()), nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring text(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(*page, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                        text.data(), size);
  return win32::narrow(text);
}

}  // namespace qm::platform
