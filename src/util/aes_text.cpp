/*
 * Enciphers and deciphers zero-terminated texts with AES-256-CBC through GnuTLS, doing the padding
 * itself. encryptText lays out prefix, text, zero byte and padding in one buffer, enciphers it
 * with a fresh Cipher and wipes that buffer. decryptText checks for whole blocks, deciphers,
 * checks the padding, cuts the text at its first zero byte and drops the prefix when it leads.
 * Each call builds its own Cipher from the given key and iv, so no state is shared between calls.
 */
#include "util/aes_text.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/random.h"
#include "util/diag.h"
#include "util/secret.h"
#include "util/tool.h"

namespace qm::aes {

namespace {

// sizeof counts the array's zero byte, so one is taken off: the prefix is 15 characters.
constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;

// The cipher handle, released on every path.
class Cipher {
 public:
  // When init fails the handle is set to null, so encrypt and decrypt return false and the
  // destructor skips deinit.
  Cipher(const unsigned char* key, const unsigned char* iv) {
    gnutls_datum_t keyDatum{const_cast<unsigned char*>(key), kKeySize};
    gnutls_datum_t ivDatum{const_cast<unsigned char*>(iv), kIvSize};
    if (gnutls_cipher_init(&handle_, GNUTLS_CIPHER_AES_256_CBC, &keyDatum, &ivDatum) < 0) {
      handle_ = nullptr;
    }
  }
  ~Cipher() {
    if (handle_) gnutls_cipher_deinit(handle_);
  }
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  // Output has the same size as the input; the size must be whole blocks, since the library adds
  // no padding.
  bool encrypt(const void* in, std::size_t size, void* out) {
    return handle_ && gnutls_cipher_encrypt2(handle_, in, size, out, size) == 0;
  }
  bool decrypt(const void* in, std::size_t size, void* out) {
    return handle_ && gnutls_cipher_decrypt2(handle_, in, size, out, size) == 0;
  }

 private:
  gnutls_cipher_hd_t handle_ = nullptr;
};

// Logs the code in decimal and hex, with the line and source file name.
void logFailure(int code, int line) {
  char text[128];
  std::snprintf(text, sizeof text, "Error code %d = 0x%X at %d line in %s", code,
                static_cast<unsigned>(code), line, __FILE_NAME__);
  diag::warning("", text);
}

}  // namespace

std::optional<std::string> encryptText(const char* text, const unsigned char* key,
                                       const unsigned char* iv) {
  if (!text) {
    QM_NULL_PARAMETER("inputText");
    return std::nullopt;
  }
  if (!key || !iv) {
    QM_NULL_PARAMETER(!key ? "inputKey" : "inputIV");
    return std::nullopt;
  }
  std::size_t textLength = std::strlen(text);
  // Prefix, text and its zero byte, then 1 to 16 bytes of padding.
  std::size_t plainLength = kPrefixLength + textLength + 1;
  // Always at least one byte of padding: for text "abc", plainLength = 15 + 3 + 1 = 19 and
  // cipherLength = (19/16 + 1) * 16 = 32.
  std::size_t cipherLength = (plainLength / kBlockSize + 1) * kBlockSize;
  std::string plain;
  std::string cipher;
  try {
    plain.resize(cipherLength);
    cipher.resize(cipherLength);
  } catch (const std::bad_alloc&) {
    QM_ALLOCATION_FAILURE();
    return std::nullopt;
  }
  std::memcpy(plain.data(), kPrefix, kPrefixLength);
  std::memcpy(plain.data() + kPrefixLength, text, textLength + 1);
  // 1 to 16; continuing the example, pad = 32 - 19 = 13 bytes of value 13. A plainLength that is a
  // multiple of 16 gets a whole block of 16s.
  unsigned char pad = static_cast<unsigned char>(cipherLength - plainLength);
  std::memset(plain.data() + plainLength, pad, pad);

  // The temporary Cipher is released at the end of this statement, before the plain buffer is
  // wiped.
  bool ok = Cipher(key, iv).encrypt(plain.data(), cipherLength, cipher.data());
  wipe(plain);
  if (!ok) {
    QM_ALLOCATION_FAILURE();
    return std::nullopt;
  }
  return cipher;
}

std::optional<std::string> decryptText(const void* cipher, std::size_t length,
                                       const unsigned char* key, const unsigned char* iv) {
  if (!cipher || !key || !iv) {
    QM_NULL_PARAMETER(!cipher ? "inputText" : !key ? "inputKey" : "inputIV");
    return std::nullopt;
  }
  // The last block is held back for the padding, so an empty text fails like a partial block.
  if (length == 0 || length % kBlockSize != 0) {
    std::printf("p->Buse: %d\n", static_cast<int>(length % kBlockSize));
    std::printf("bufsize: %d\n", static_cast<int>(kBlockSize));
    std::fflush(stdout);
    logFailure(kNotWholeBlocks, __LINE__);
    return std::nullopt;
  }
  std::string plain;
  try {
    plain.resize(length);
  } catch (const std::bad_alloc&) {
    QM_ALLOCATION_FAILURE();
    return std::nullopt;
  }
  if (!Cipher(key, iv).decrypt(cipher, length, plain.data())) {
    wipe(plain);
    QM_ALLOCATION_FAILURE();
    return std::nullopt;
  }
  // PKCS#7: n in 1..16 and the last n bytes all n. A last byte of 0 removes nothing (a page that
  // fills its last block with zeros); the text still ends at its zero byte.
  auto pad = static_cast<unsigned char>(plain[length - 1]);
  // Checks the last pad bytes, from length-1 back to length-pad; a pad of 0 skips the loop.
  bool padOk = pad <= kBlockSize;
  for (std::size_t i = 1; padOk && i <= pad; ++i) {
    padOk = static_cast<unsigned char>(plain[length - i]) == pad;
  }
  if (!padOk) {
    wipe(plain);
    logFailure(kInvalidPadding, __LINE__);
    return std::nullopt;
  }
  // The zero byte is only searched before the padding; without one the whole unpadded part is the
  // text.
  const void* nul = std::memchr(plain.data(), 0, length - pad);
  std::size_t textLength =
      nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - plain.data()) : length - pad;
  std::optional<std::string> result;
  try {
    // The prefix is dropped only when the text is at least as long as it and starts with it;
    // otherwise the text is returned whole.
    if (textLength >= kPrefixLength && std::memcmp(plain.data(), kPrefix, kPrefixLength) == 0) {
      diag::normal("AES: ", "Remove prefix");
      result.emplace(plain.data() + kPrefixLength, textLength - kPrefixLength);
    } else {
      result.emplace(plain.data(), textLength);
    }
  } catch (const std::bad_alloc&) {
    QM_ALLOCATION_FAILURE();
  }
  // Random bytes over the released plain text; zeros when the source fails.
  if (!platform::randomBytes(plain.data(), plain.size())) wipe(plain.data(), plain.size());
  return result;
}

}  // namespace qm::aes
