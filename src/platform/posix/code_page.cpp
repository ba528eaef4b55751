#include "platform/code_page.h"

#include <iconv.h>

#include <cerrno>

namespace qm::platform {

std::optional<std::string> codePageToUtf8(std::string_view bytes, const char* codePage) {
  iconv_t converter = iconv_open("UTF-8", codePage);
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Four UTF-8 bytes per input byte is more than any double-byte set needs.
  std::string out(bytes.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  char* to = out.data();
  std::size_t toLeft = out.size();
  std::size_t result = iconv(converter, &in, &inLeft, &to, &toLeft);
  iconv_close(converter);
  if (result == static_cast<std::size_t>(-1)) return std::nullopt;
  out.resize(out.size() - toLeft);
  return out;
}

}  // namespace qm::platform
