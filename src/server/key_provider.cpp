/*
 * Returns the unsealed PEM private key for the key type serverKeyType picks from the OS flags,
 * using the RSA or ECDSA blob; allocation failure gives nullopt.
 */
#include "server/key_provider.h"

#include <new>

#include "util/certificates.h"

namespace qm::server {

namespace {
#include "server/key_data.inc"
}  // namespace

std::optional<Secret> provideServerKey(std::uint32_t osFlags) {
  try {
    if (serverKeyType(osFlags) == ServerKeyType::kRsa) {
      return unsealText(kRsaKeySealed, kRsaKeyNonce);
    }
    return unsealText(kEcdsaKeySealed, kEcdsaKeyNonce);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace qm::server
