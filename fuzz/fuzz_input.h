// Helpers shared by the fuzz targets: the input as text, and its first byte as a choice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at its first newline: two independent texts (the second empty without one).
inline std::pair<std::string, std::string> twoTexts(std::string_view input) {
  std::size_t cut = input.find('\n');
  if (cut == std::string_view::npos) return {std::string(input), std::string()};
  return {std::string(input.substr(0, cut)), std::string(input.substr(cut + 1))};
}

}  // namespace qm::fuzz
