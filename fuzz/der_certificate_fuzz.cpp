// The component's DER reader and certificate inspection: any bytes walked as nested DER, and
// read as a certificate (DER, and Base64 or PEM text) with everything the component asks of one.
#include <string>
#include <string_view>

#include "component/certificate.h"
#include "component/der.h"
#include "fuzz/fuzz_input.h"

namespace {

using qm::component::Certificate;
namespace der = qm::component::der;

void walk(std::string_view in, int depth) {
  while (!in.empty()) {
    auto element = der::read(in);
    if (!element) return;
    if (element->tag == der::kOid) (void)der::oidText(*element);
    // Constructed elements (and octet strings, which often wrap DER) are walked in turn.
    if (depth < 16 && ((element->tag & 0x20) != 0 || element->tag == der::kOctetString)) {
      walk(element->content, depth + 1);
    }
  }
}

void inspect(const Certificate& certificate) {
  (void)certificate.base64();
  (void)certificate.serialHex();
  (void)certificate.subject();
  (void)certificate.issuer();
  (void)certificate.subjectAttribute("2.5.4.3");
  (void)certificate.issuerAttribute("2.5.4.10");
  (void)certificate.rawIssuer();
  (void)certificate.rawSerial();
  (void)certificate.publicKeyDer();
  (void)certificate.keyAlgorithm();
  (void)qm::component::utcText(certificate.notBefore());
  (void)qm::component::utcText(certificate.notAfter());
  (void)certificate.version();
  (void)certificate.signatureAlgorithmName();
  (void)certificate.signatureAlgorithmOid();
  (void)certificate.policyOids();
  (void)certificate.keyUsage();
  (void)certificate.isCa();
  for (const auto& extension : certificate.extensions()) walk(extension.value, 0);
  (void)certificate.subjectDirectoryAttributes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = qm::fuzz::asText(data, size);
  walk(input, 0);
  std::string_view one = input;
  if (auto element = der::read(one)) (void)der::encode(element->tag, element->content);
  auto fromDer = Certificate::fromDer(input);
  if (fromDer.ok()) inspect(fromDer.value);
  auto fromText = Certificate::fromText(input);
  if (fromText.ok()) inspect(fromText.value);
  return 0;
}
