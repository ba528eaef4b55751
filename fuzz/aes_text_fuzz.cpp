// The text cipher's decryption of what a page or a file hands over: any bytes, with the key and
// IV every test uses; a round trip of the input as plain text must give it back.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "util/aes_text.h"
#include "util/json_map.h"

namespace {
constexpr unsigned char kKey[qm::aes::kKeySize] = {
    0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81,
    0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const unsigned char* iv = qm::json::kEncryptedValueIv;
  (void)qm::aes::decryptText(data, size, kKey, iv);

  // The plain text ends at its first NUL, as a C text does.
  std::string text(qm::fuzz::asText(data, size));
  text.resize(std::strlen(text.c_str()));
  std::optional<std::string> cipher = qm::aes::encryptText(text.c_str(), kKey, iv);
  if (!cipher) std::abort();
  std::optional<std::string> plain = qm::aes::decryptText(cipher->data(), cipher->size(), kKey, iv);
  if (!plain || *plain != text) std::abort();
  return 0;
}
