/*
 * Parses and writes single DER elements through libtasn1. read splits one tag-length-value element
 * off the front of a buffer, and expect adds a tag check on top of it. oidText turns a parsed
 * OBJECT IDENTIFIER into dotted text, while encode and oid build elements for output. Parsed
 * elements are views into the caller's buffer, so that buffer must outlive them.
 */
#include "component/der.h"

#include <libtasn1.h>

namespace qm::component::der {

std::optional<Element> read(std::string_view& in) {
  // The upper bound exists because libtasn1 takes the remaining size as an int.
  if (in.size() < 2 || in.size() > 0x7FFFFFFF) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
  // Only low tag numbers occur in the structures read here.
  if ((bytes[0] & 0x1F) == 0x1F) return std::nullopt;
  int lengthBytes = 0;
  // lengthBytes counts the length octets. For 30 03 02 01 05, the length is 3 and lengthBytes is
  // 1, so header is 2.
  long length = asn1_get_length_der(bytes + 1, static_cast<int>(in.size() - 1), &lengthBytes);
  if (length < 0 || lengthBytes <= 0) return std::nullopt;
  std::size_t header = 1 + static_cast<std::size_t>(lengthBytes);
  // Compared against the remaining bytes so the sum cannot overflow. On any failure `in` is left
  // untouched.
  if (static_cast<std::size_t>(length) > in.size() - header) return std::nullopt;
  Element element;
  element.tag = bytes[0];
  element.content = in.substr(header, static_cast<std::size_t>(length));
  element.whole = in.substr(0, header + static_cast<std::size_t>(length));
  in.remove_prefix(element.whole.size());
  return element;
}

std::optional<Element> expect(std::string_view& in, unsigned char tag) {
  // read consumes the element before the tag is checked, so `in` has already advanced when the tag
  // does not match.
  auto element = read(in);
  if (!element || element->tag != tag) return std::nullopt;
  return element;
}

std::optional<std::string> oidText(const Element& element) {
  if (element.tag != kOid) return std::nullopt;
  char text[ASN1_MAX_NAME_SIZE * 2] = {};
  int used = 0;
  // libtasn1 expects the encoding starting at the length octets, so the identifier octet is
  // skipped.
  if (asn1_get_object_id_der(reinterpret_cast<const unsigned char*>(element.whole.data()) + 1,
                             static_cast<int>(element.whole.size() - 1), &used, text,
                             sizeof text) != ASN1_SUCCESS) {
    return std::nullopt;
  }
  return std::string(text);
}

std::string encode(unsigned char tag, std::string_view content) {
  unsigned char length[16];
  int lengthSize = sizeof length;
  // Yields short or long form. A content of 200 bytes gives 81 C8 with lengthSize 2.
  asn1_length_der(static_cast<unsigned long>(content.size()), length, &lengthSize);
  std::string out;
  out.reserve(1 + static_cast<std::size_t>(lengthSize) + content.size());
  out += static_cast<char>(tag);
  out.append(reinterpret_cast<const char*>(length), static_cast<std::size_t>(lengthSize));
  out.append(content);
  return out;
}

std::string oid(const char* dotted) {
  unsigned char bytes[ASN1_MAX_NAME_SIZE];
  int size = sizeof bytes;
  // The result includes the tag and length, ready to embed in a SEQUENCE.
  if (asn1_object_id_der(dotted, bytes, &size, 0) != ASN1_SUCCESS) return "";
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

}  // namespace qm::component::der
