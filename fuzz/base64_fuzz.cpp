// Base64 and hexadecimal texts from pages: the utility decoders (lenient) and the component's
// strict one; what either encodes must decode to the same bytes.
#include <cstdlib>
#include <string>

#include "component/common.h"
#include "fuzz/fuzz_input.h"
#include "util/tool.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = qm::fuzz::asText(data, size);
  (void)qm::tool::base64Decode(input);
  (void)qm::tool::hexDecode(input);
  (void)qm::component::base64Decode(input, 4096);
  if (qm::tool::base64Decode(qm::tool::base64Encode(input)) != input) std::abort();
  if (qm::tool::hexDecode(qm::tool::hexEncode(input)) != input) std::abort();
  auto strict = qm::component::base64Decode(qm::component::base64Encode(input));
  if (!strict.ok() || strict.value != input) std::abort();
  return 0;
}
