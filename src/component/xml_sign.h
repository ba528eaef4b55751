// Enveloped XML signatures on a template: the page's XML holds a ds:Signature whose SignedInfo
// names the methods and references; the digests are computed with libxml2's canonicalisation and
// GnuTLS, and SignedInfo is signed with a token key.
#pragma once

#include <gnutls/gnutls.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "component/common.h"

namespace qm::component {

struct XmlSigner {
  gnutls_pk_algorithm_t algorithm = GNUTLS_PK_UNKNOWN;
  unsigned bits = 0;
  std::string certificateBase64;  // placed into an empty KeyInfo / X509Data
  // Signs the canonical SignedInfo (GnuTLS form: PKCS#1 v1.5, or DER for ECDSA).
  std::function<Result<std::string>(std::string_view data, gnutls_digest_algorithm_t digest)> sign;
};

// Where the XML comes from: the text itself (UTF-8), or a file's bytes (encoding from its
// declaration).
enum class XmlFrom { kText, kFile };
// The reference digests: computed now, or the template's own (already digested) kept.
enum class XmlDigests { kCompute, kKeep };
// What the result is serialised in: UTF-8, or the document's own encoding (for files).
enum class XmlEncoding { kUtf8, kDocument };

struct XmlJob {
  std::string_view xml;
  XmlFrom from = XmlFrom::kText;
  XmlEncoding encoding = XmlEncoding::kUtf8;
  std::string_view signId;  // Id of the ds:Signature to fill; empty: the first one
  XmlDigests digests = XmlDigests::kCompute;
  const XmlSigner* signer = nullptr;       // null: digests only
  std::vector<std::string> referenceDirs;  // where plain file-name references are looked up
};

// The processed document, serialised.
Result<std::string> xmlSignTemplate(const XmlJob& job);

class TokenBinding;

// Whether the template is signed with a signing key on the token, or only digested.
enum class XmlSigning { kDigestsOnly, kTokenKey };

// One XML method's work, from its parameters.
struct XmlTask {
  std::string source;  // the XML, or the path of its file (XmlFrom::kFile)
  XmlFrom from = XmlFrom::kText;
  std::string signId;
  XmlDigests digests = XmlDigests::kCompute;
  XmlSigning signing = XmlSigning::kTokenKey;
  XmlEncoding encoding = XmlEncoding::kUtf8;
};
// Reads the XML, fills the template and, for kTokenKey, signs it with the token (the PIN as for
// the signing functions).
Result<std::string> xmlRunTask(const XmlTask& task, const std::vector<std::string>& referenceDirs,
                               TokenBinding& token, Secret* pin);

// Files and folders a page names: only inside the user's download folder, under the rules of
// platform/confined_files.h. Whatever the reason a path fails (refused, missing, unreadable),
// reading answers 5006 and creating 5007 (5008 only for an existing file inside the folder), so
// a page learns nothing about paths outside the folder.
// Reads a whole regular file of at most kMaxDataBytes (1005 above that).
Result<std::string> readPageFile(const std::string& path);
// Writes a new file, 0600; never replaces one.
ErrorCode createPageFile(const std::string& path, std::string_view bytes);
// kOk for a folder inside the download folder, else 5006.
ErrorCode checkPageFolder(const std::string& path);

}  // namespace qm::component
