/*
 * Seals and unseals text with AES-256-GCM under a key derived from a built-in phrase. Each call
 * opens its own cipher through openCipher, which CipherDeleter releases at scope exit. The sealed
 * form is ciphertext followed by a 16-byte tag, with no additional authenticated data.
 */
#include "server/key_seal.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <type_traits>
#include <utility>

namespace qm::server {

namespace {

constexpr char kSealPhrase[] = "KVLQuillmark loopback server key seal 1";
constexpr std::size_t kTagSize = 16;

struct CipherDeleter {
  void operator()(gnutls_aead_cipher_hd_t handle) const { gnutls_aead_cipher_deinit(handle); }
};
using Cipher = std::unique_ptr<std::remove_pointer_t<gnutls_aead_cipher_hd_t>, CipherDeleter>;

Cipher openCipher() {
  unsigned char key[32];
  // The 32-byte key is the SHA-256 digest of the phrase without its terminating NUL.
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, kSealPhrase, sizeof kSealPhrase - 1, key) != 0) {
    return nullptr;
  }
  gnutls_datum_t datum{key, sizeof key};
  gnutls_aead_cipher_hd_t handle = nullptr;
  const int rc = gnutls_aead_cipher_init(&handle, GNUTLS_CIPHER_AES_256_GCM, &datum);
  // The derived key is wiped whether or not the init succeeded.
  gnutls_memset(key, 0, sizeof key);
  return rc == 0 ? Cipher(handle) : nullptr;
}

}  // namespace

std::vector<unsigned char> sealText(std::string_view text, SealNonce nonce) {
  Cipher cipher = openCipher();
  if (!cipher) return {};
  // Output is input plus tag: 100 bytes of text seal to 116.
  std::vector<unsigned char> sealed(text.size() + kTagSize);
  std::size_t sealedSize = sealed.size();
  if (gnutls_aead_cipher_encrypt(cipher.get(), nonce.data(), nonce.size(), nullptr, 0, kTagSize,
                                 text.data(), text.size(), sealed.data(), &sealedSize) != 0) {
    return {};
  }
  sealed.resize(sealedSize);
  return sealed;
}

std::optional<Secret> unsealText(std::span<const unsigned char> sealed, SealNonce nonce) {
  // A blob no longer than the tag holds no text, so sealed empty text never unseals.
  if (sealed.size() <= kTagSize) return std::nullopt;
  Cipher cipher = openCipher();
  if (!cipher) return std::nullopt;
  Secret text(std::string(sealed.size() - kTagSize, '\0'));
  std::size_t textSize = text.size();
  if (gnutls_aead_cipher_decrypt(cipher.get(), nonce.data(), nonce.size(), nullptr, 0, kTagSize,
                                 sealed.data(), sealed.size(), text.data(), &textSize) != 0 ||
      textSize != text.size()) {
    return std::nullopt;  // the destructor wipes whatever was written
  }
  return text;
}

}  // namespace qm::server
