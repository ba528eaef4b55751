// XML signature templates from pages and files: parsed, references digested (same-document and
// plain file names in one reference folder), SignedInfo signed by a stand-in signer and the
// document written out. The first byte picks the job's options.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "component/xml_sign.h"
#include "fuzz/fuzz_input.h"

namespace {

using qm::component::Result;
using qm::component::XmlDigests;
using qm::component::XmlEncoding;
using qm::component::XmlFrom;
using qm::component::XmlJob;
using qm::component::XmlSigner;

// Made once per process: the folder under the system temp directory is created if absent and
// data.txt is rewritten each time, so a reference naming that plain file resolves inside the
// single folder given as job.referenceDirs.
std::string referenceFolder() {
  std::filesystem::path folder = std::filesystem::temp_directory_path() / "quillmark-xml-fuzz";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "data.txt") << "detached data\n";
  return folder.string();
}

XmlSigner makeSigner(gnutls_pk_algorithm_t algorithm, unsigned bits) {
  XmlSigner signer;
  signer.algorithm = algorithm;
  signer.bits = bits;
  signer.certificateBase64 = "MIIBAA==";
  // The signer ignores the data and digest it is handed and answers fixed bytes: eight for ECDSA,
  // and 256 otherwise, the length of a 2048-bit RSA signature (2048 / 8).
  signer.sign = [algorithm](std::string_view, gnutls_digest_algorithm_t) -> Result<std::string> {
    if (algorithm == GNUTLS_PK_ECDSA) return std::string("\x30\x06\x02\x01\x01\x02\x01\x02", 8);
    return std::string(256, '\x5a');
  };
  return signer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string folder = referenceFolder();
  static const XmlSigner rsa = makeSigner(GNUTLS_PK_RSA, 2048);
  static const XmlSigner ecdsa = makeSigner(GNUTLS_PK_ECDSA, 256);
  // An empty input returns here because data[0] is read next; the template is the remaining size -
  // 1 bytes.
  if (size == 0) return 0;
  // Example: options 25 (1 + 8 + 16) selects XmlFrom::kFile, UTF-8 and computed digests with no
  // signer, since bit 8 wins over bit 16.
  const unsigned options = data[0];
  XmlJob job;
  job.xml = qm::fuzz::asText(data + 1, size - 1);
  job.from = (options & 1) != 0 ? XmlFrom::kFile : XmlFrom::kText;
  job.encoding = (options & 2) != 0 ? XmlEncoding::kDocument : XmlEncoding::kUtf8;
  job.digests = (options & 4) != 0 ? XmlDigests::kKeep : XmlDigests::kCompute;
  job.signer = (options & 8) != 0 ? nullptr : (options & 16) != 0 ? &ecdsa : &rsa;
  if ((options & 32) != 0) job.signId = "sig";
  job.referenceDirs = {folder};
  (void)qm::component::xmlSignTemplate(job);
  return 0;
}
