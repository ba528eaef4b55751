// Small pieces every part of the component shares: results with an error value, wiped texts,
// Base64.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "component/errors.h"
#include "util/secret.h"

namespace qm::component {

// A value or the error that prevented it.
template <class T>
struct Result {
  ErrorCode error = kOk;
  T value{};

  Result(ErrorCode code) : error(code) {}         // NOLINT: errors convert implicitly
  Result(T result) : value(std::move(result)) {}  // NOLINT: so do values
  bool ok() const { return error == kOk; }
};

// Limits on what pages may hand over.
inline constexpr std::size_t kMaxCertificateBytes = 64 * 1024;
inline constexpr std::size_t kMaxDataBytes = 16 * 1024 * 1024;

std::string base64Encode(std::string_view bytes);
// Strict Base64 (white space ignored, padding required); kErrNotBase64 when malformed,
// kErrTooLarge beyond `limit` decoded bytes.
Result<std::string> base64Decode(std::string_view text, std::size_t limit = kMaxDataBytes);
std::string hexUpper(std::string_view bytes);

}  // namespace qm::component
