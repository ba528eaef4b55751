// CMS from pages: EnvelopedData as the component parses it for decryption, and SignedData whose
// signer's algorithm the component reports.
#include <string_view>

#include "component/cms.h"
#include "component/common.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = qm::fuzz::asText(data, size);
  (void)qm::component::cmsParseEnvelope(input);
  std::string base64 = qm::component::base64Encode(input);
  (void)qm::component::cmsSignatureAlgorithm(base64, 0);
  (void)qm::component::cmsSignatureAlgorithm(base64, 1);
  // A page may also hand over the Base64 text itself.
  (void)qm::component::cmsSignatureAlgorithm(input, 0);
  return 0;
}
