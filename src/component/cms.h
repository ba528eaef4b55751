// Signatures and cipher texts: CMS SignedData and raw signatures made with a token key, CMS
// EnvelopedData (made with RSA PKCS#1 v1.5 and AES-256-CBC; opened from RSA PKCS#1 v1.5 or OAEP
// and 3DES or AES-CBC) and raw RSA PKCS#1 v1.5 encryption.
#pragma once

#include <gnutls/abstract.h>

#include <string>
#include <string_view>

#include "component/certificate.h"
#include "component/common.h"
#include "component/token.h"

namespace qm::component {

struct SignOptions {
  gnutls_digest_algorithm_t digest = GNUTLS_DIG_SHA256;
  bool detached = false;
  bool includeCertificate = true;
  bool includeTime = true;
};

// DER of a CMS SignedData over `data`.
Result<std::string> cmsSign(gnutls_privkey_t key, const Certificate& signer, std::string_view data,
                            const SignOptions& options);
// Raw signature: PKCS#1 v1.5 for RSA keys, DER (r, s) for ECDSA.
Result<std::string> rawSign(gnutls_privkey_t key, std::string_view data,
                            gnutls_digest_algorithm_t digest);

// Signature algorithm of signer `index` of a Base64 CMS SignedData: GnuTLS name and OID.
struct SignatureAlgorithm {
  std::string name;
  std::string oid;
};
Result<SignatureAlgorithm> cmsSignatureAlgorithm(std::string_view base64, unsigned index);

// DER of a CMS EnvelopedData for the certificate's RSA key.
Result<std::string> cmsEnvelope(const Certificate& recipient, std::string_view data);

// A key-transport recipient of an EnvelopedData, named by issuer and serial number or by subject
// key identifier.
enum class KeyTransport { kRsaPkcs1, kRsaOaep, kUnsupported };
struct EnvelopeRecipient {
  std::string issuer;  // DER of the issuer Name; empty for the key identifier form
  std::string serial;  // INTEGER content octets
  std::string keyId;   // subject key identifier; empty for the issuer form
  KeyTransport transport = KeyTransport::kUnsupported;
  OaepParameters oaep;
  std::string encryptedKey;
};
struct Envelope {
  std::vector<EnvelopeRecipient> recipients;
  bool otherRecipientKinds = false;  // key agreement, key encryption key, password...
  std::string cipherOid;
  std::string cipherParameters;  // the whole parameters element
  std::string encryptedContent;
};
// kErrBadData when not an EnvelopedData; kErrUnsupportedAlgorithm for authenticated envelopes.
Result<Envelope> cmsParseEnvelope(std::string_view der);
// kErrUnsupportedAlgorithm when the content cipher is not one of ours, kErrBadData when its
// parameters or the content do not fit it.
ErrorCode cmsCheckCipher(const Envelope& envelope);
bool cmsNames(const EnvelopeRecipient& recipient, const Certificate& certificate);
// The content, with the content-encryption key the recipient's part gave.
Result<Secret> cmsOpen(const Envelope& envelope, const Secret& contentKey);

Result<std::string> rsaEncrypt(const Certificate& recipient, std::string_view data);

class TokenBinding;

// DER of a CMS SignedData over `data`, signed with a signing key on the token.
Result<std::string> cmsSignWithToken(TokenBinding& token, Secret* pin, std::string_view data,
                                     const SignOptions& options);
// The content of a Base64 CMS EnvelopedData, opened with the token key (of the `keyUsage` type
// bits, 0 any) that one of its recipients names.
Result<Secret> cmsOpenWithToken(TokenBinding& token, Secret* pin, std::string_view base64,
                                int keyUsage);

}  // namespace qm::component
