// The sealed form in which the server's private keys are stored.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "util/secret.h"

namespace qm::server {

inline constexpr std::size_t kSealNonceSize = 12;
using SealNonce = std::span<const unsigned char, kSealNonceSize>;

// Sealing keeps the server keys out of reach of casual scanning of the program file and the
// repository. It is obfuscation, not secrecy: a loopback server's key ships with the program, and
// the sealing key below is built in too. AES-256-GCM, so a damaged blob fails instead of
// producing a wrong key. Empty on failure.
std::vector<unsigned char> sealText(std::string_view text, SealNonce nonce);
std::optional<Secret> unsealText(std::span<const unsigned char> sealed, SealNonce nonce);

}  // namespace qm::server
