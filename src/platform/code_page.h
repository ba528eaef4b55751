// Texts in other character sets, converted with iconv.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::platform {

// The bytes in the named character set ("CP950", "BIG5") as UTF-8; nullopt when this system has
// no such converter or the bytes are not valid in it.
std::optional<std::string> codePageToUtf8(std::string_view bytes, const char* codePage);

}  // namespace qm::platform
