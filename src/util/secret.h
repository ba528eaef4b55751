// Secrets in memory (PINs, keys, decoded values) are overwritten before their memory goes back.
// Header-only and free of OS headers, so that the component uses it without linking the
// utility library (it links only the platform library).
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace qm {

// Overwrites memory in a way the compiler keeps (volatile stores are never dropped).
inline void wipe(void* data, std::size_t size) {
  if (data == nullptr) return;
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

// Overwrites the text's whole buffer, capacity included, and empties it.
inline void wipe(std::string& text) {
  text.resize(text.capacity());
  wipe(text.data(), text.size());
  text.clear();
}

// A text that may hold a secret (PIN, plaintext, key); zero-filled when it goes away.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.clear(); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      clear();
      text_ = std::move(other.text_);
      other.clear();
    }
    return *this;
  }
  ~Secret() { clear(); }

  // Zeroes the text and empties it; the buffer stays allocated until destruction.
  void clear() { wipe(text_); }
  std::string& get() { return text_; }
  const std::string& get() const { return text_; }
  char* data() { return text_.data(); }
  const char* c_str() const { return text_.c_str(); }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};

}  // namespace qm
