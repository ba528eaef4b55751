/*
 * Writes and reads CMS messages with GnuTLS and the der encoder. cmsSign builds a SignedData with
 * signed attributes by hand. cmsEnvelope builds an EnvelopedData whose content is AES-256-CBC
 * encrypted under an RSA-encrypted key. cmsParseEnvelope, cmsCheckCipher, cmsNames and cmsOpen
 * parse, check, match and decrypt an EnvelopedData. The token variants run these inside
 * TokenBinding::withKey, which hands a callback a KeyChoice of key and certificate; for opening,
 * the message is parsed and its cipher checked before withKey, then the token decrypts the matched
 * recipient's content key and cmsOpen decrypts and unpads into a Secret.
 */
#include "component/cms.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/pkcs7.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include "component/der.h"
#include "component/token_binding.h"

namespace qm::component {

namespace {

// Views bytes as a GnuTLS datum without copying. The datum stays valid only while the viewed bytes
// live, and it is passed only to calls that read it.
gnutls_datum_t datumOf(std::string_view bytes) {
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                        static_cast<unsigned>(bytes.size())};
}

// A library that reports success may still hand back no data: that is an empty text here.
std::string take(gnutls_datum_t& datum) {
  std::string out;
  // The library buffer is freed whether or not data came back, so each datum handed to take is
  // freed once.
  if (datum.data != nullptr) out.assign(reinterpret_cast<const char*>(datum.data), datum.size);
  gnutls_free(datum.data);
  datum.data = nullptr;
  return out;
}

// Encoded OBJECT IDENTIFIERs.
const std::string kOidData("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01", 11);
const std::string kOidEnvelopedData("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x03", 11);
const std::string kOidRsaEncryption("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01", 11);
// Dotted OID texts, matched against the text decoded from an envelope's content cipher.
constexpr char kAes128Cbc[] = "2.16.840.1.101.3.4.1.2";
constexpr char kAes192Cbc[] = "2.16.840.1.101.3.4.1.22";
constexpr char kAes256Cbc[] = "2.16.840.1.101.3.4.1.42";
// The encoded form that cmsEnvelope writes, since it always encrypts with AES-256-CBC.
const std::string kOidAes256Cbc("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x01\x2A", 11);
// der::oid gives the same tag-length-value form as the byte constants above, so both concatenate
// and compare alike.
const std::string kOidSignedData = der::oid("1.2.840.113549.1.7.2");
const std::string kOidContentType = der::oid("1.2.840.113549.1.9.3");
const std::string kOidMessageDigest = der::oid("1.2.840.113549.1.9.4");
const std::string kOidSigningTime = der::oid("1.2.840.113549.1.9.5");

using der::encode;

// Digests a signer may choose, with the ECDSA signature algorithm that goes with each.
struct SignedDigest {
  gnutls_digest_algorithm_t algorithm;
  const char* oid;
  const char* ecdsaOid;
};
// cmsSign looks up options.digest here. With an RSA key, only the digest OID is used and ecdsaOid
// is ignored.
constexpr SignedDigest kSignedDigests[] = {
    {GNUTLS_DIG_SHA1, "1.3.14.3.2.26", "1.2.840.10045.4.1"},
    {GNUTLS_DIG_SHA256, "2.16.840.1.101.3.4.2.1", "1.2.840.10045.4.3.2"},
    {GNUTLS_DIG_SHA384, "2.16.840.1.101.3.4.2.2", "1.2.840.10045.4.3.3"},
    {GNUTLS_DIG_SHA512, "2.16.840.1.101.3.4.2.3", "1.2.840.10045.4.3.4"},
};

// Attribute ::= SEQUENCE { attrType OID, attrValues SET OF value }
std::string attribute(const std::string& type, const std::string& value) {
  // Example: attribute(kOidContentType, kOidData) gives SEQUENCE { contentType OID, SET { data OID
  // } }; value must already be encoded.
  return encode(der::kSequence, type + encode(der::kSet, value));
}

// Now, as UTCTime up to 2049 and GeneralizedTime after, as RFC 5652 asks.
std::optional<std::string> signingTime() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  if (gmtime_r(&now, &parts) == nullptr) return std::nullopt;
  char text[32];
  // Example: tm_year 131 is 2031 and is written as two-digit UTCTime "31…Z", while 2050 switches
  // to the four-digit GeneralizedTime form.
  int year = parts.tm_year + 1900;
  bool utc = year >= 1950 && year < 2050;
  // strftime returns 0 when the text does not fit, and that becomes nullopt.
  if (std::strftime(text, sizeof text, utc ? "%y%m%d%H%M%SZ" : "%Y%m%d%H%M%SZ", &parts) == 0) {
    return std::nullopt;
  }
  return encode(utc ? der::kUtcTime : der::kGeneralizedTime, text);
}

class Pkcs7 {
 public:
  // value_ starts null. cmsSignatureAlgorithm treats a still-null handle as an internal error, and
  // the destructor skips deinit for it.
  Pkcs7() { gnutls_pkcs7_init(&value_); }
  ~Pkcs7() {
    if (value_ != nullptr) gnutls_pkcs7_deinit(value_);
  }
  Pkcs7(const Pkcs7&) = delete;
  Pkcs7& operator=(const Pkcs7&) = delete;
  gnutls_pkcs7_t get() const { return value_; }

 private:
  gnutls_pkcs7_t value_ = nullptr;
};

}  // namespace

Result<std::string> cmsSign(gnutls_privkey_t key, const Certificate& signer, std::string_view data,
                            const SignOptions& options) {
  // Written here rather than by GnuTLS: its writer drops every signed attribute along with the
  // signing time, and checkers want contentType and messageDigest whenever attributes are signed.
  const SignedDigest* digest = nullptr;
  for (const SignedDigest& known : kSignedDigests) {
    if (known.algorithm == options.digest) digest = &known;
  }
  // A digest not in kSignedDigests fails with kErrInternal before anything is hashed.
  if (digest == nullptr) return kErrInternal;
  std::string signatureAlgorithm;
  // RSA signers name rsaEncryption with NULL parameters whatever the digest. ECDSA signers name
  // the ECDSA-with-digest OID without parameters, and other key types fail with kErrKeyType.
  switch (gnutls_privkey_get_pk_algorithm(key, nullptr)) {
    case GNUTLS_PK_RSA:
      signatureAlgorithm = encode(der::kSequence, kOidRsaEncryption + encode(der::kNull, ""));
      break;
    case GNUTLS_PK_ECDSA:
      signatureAlgorithm = encode(der::kSequence, der::oid(digest->ecdsaOid));
      break;
    default:
      return kErrKeyType;
  }
  std::string digestAlgorithm = encode(der::kSequence, der::oid(digest->oid));
  // Digest of the content itself, sized to the algorithm's output; it becomes the messageDigest
  // attribute.
  std::string messageDigest(gnutls_hash_get_len(options.digest), '\0');
  if (gnutls_hash_fast(options.digest, data.data(), data.size(), messageDigest.data()) < 0) {
    return kErrInternal;
  }

  std::vector<std::string> attributes = {
      attribute(kOidContentType, kOidData),
      attribute(kOidMessageDigest, encode(der::kOctetString, messageDigest)),
  };
  if (options.includeTime) {
    std::optional<std::string> now = signingTime();
    if (!now) return kErrInternal;
    attributes.push_back(attribute(kOidSigningTime, *now));
  }
  // DER orders a SET OF by the encodings' octets.
  std::sort(attributes.begin(), attributes.end(), [](const std::string& a, const std::string& b) {
    // Octets are compared as unsigned, since a signed char would sort 0x80 and above before 0x00.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  std::string attributeBytes;
  for (const std::string& item : attributes) attributeBytes += item;

  // The signature covers the attributes as a SET, not as the [0] they are stored under.
  std::string signedAttributes = encode(der::kSet, attributeBytes);
  gnutls_datum_t toSign = datumOf(signedAttributes);
  gnutls_datum_t signature{};
  if (gnutls_privkey_sign_data(key, options.digest, 0, &toSign, &signature) < 0) return kErrSign;
  std::string signatureBytes = take(signature);
  // The key hashes the SET encoding with options.digest and signs it. An empty signature is
  // reported as kErrSign, like an error.
  if (signatureBytes.empty()) return kErrSign;

  // SignerInfo holds, in order: version 1, issuerAndSerialNumber from the signer certificate, the
  // digest algorithm, the signed attributes under implicit [0], the signature algorithm and the
  // signature.
  std::string signerInfo = encode(
      der::kSequence,
      encode(der::kInteger, std::string(1, '\x01')) +
          encode(der::kSequence, signer.rawIssuer() + encode(der::kInteger, signer.rawSerial())) +
          digestAlgorithm + encode(0xA0, attributeBytes) + signatureAlgorithm +
          encode(der::kOctetString, signatureBytes));
  std::string content = kOidData;
  // A detached signature keeps only the content type. Otherwise the data is embedded as an OCTET
  // STRING under explicit [0].
  if (!options.detached) content += encode(0xA0, encode(der::kOctetString, data));
  std::string signedData = encode(der::kInteger, std::string(1, '\x01')) +
                           encode(der::kSet, digestAlgorithm) + encode(der::kSequence, content);
  // The certificates field, implicit [0], holding the signer's DER; it is left out when not
  // requested.
  if (options.includeCertificate) signedData += encode(0xA0, signer.der());
  signedData += encode(der::kSet, signerInfo);
  // ContentInfo: SEQUENCE { signedData OID, [0] SignedData }, with version 1 and a single digest
  // algorithm.
  return encode(der::kSequence, kOidSignedData + encode(0xA0, encode(der::kSequence, signedData)));
}

// Signs data directly with the given digest and no CMS wrapping. An empty result is reported as
// kErrSign.
Result<std::string> rawSign(gnutls_privkey_t key, std::string_view data,
                            gnutls_digest_algorithm_t digest) {
  gnutls_datum_t content = datumOf(data);
  gnutls_datum_t signature{};
  if (gnutls_privkey_sign_data(key, digest, 0, &content, &signature) < 0) return kErrSign;
  std::string bytes = take(signature);
  if (bytes.empty()) return kErrSign;
  return bytes;
}

// Decodes the Base64, lets GnuTLS parse it as PKCS #7, and reports the name and OID of the
// signature at index. Index 0 is the first signer; an index at or past the count is
// kErrNoSignature.
Result<SignatureAlgorithm> cmsSignatureAlgorithm(std::string_view base64, unsigned index) {
  Result<std::string> der = base64Decode(base64);
  if (!der.ok()) return der.error;
  Pkcs7 pkcs7;
  if (pkcs7.get() == nullptr) return kErrInternal;
  gnutls_datum_t datum = datumOf(der.value);
  if (gnutls_pkcs7_import(pkcs7.get(), &datum, GNUTLS_X509_FMT_DER) < 0) return kErrBadData;
  int count = gnutls_pkcs7_get_signature_count(pkcs7.get());
  if (count < 0) return kErrBadData;
  if (index >= static_cast<unsigned>(count)) return kErrNoSignature;
  gnutls_pkcs7_signature_info_st info{};
  if (gnutls_pkcs7_get_signature_info(pkcs7.get(), index, &info) < 0) return kErrBadData;
  SignatureAlgorithm algorithm;
  // An algorithm GnuTLS cannot name is reported as bad data, after info has been released.
  if (const char* name = gnutls_sign_get_name(info.algo)) algorithm.name = name;
  if (const char* oid = gnutls_sign_get_oid(info.algo)) algorithm.oid = oid;
  gnutls_pkcs7_signature_info_deinit(&info);
  if (algorithm.name.empty()) return kErrBadData;
  return algorithm;
}

// Only RSA recipients. result stays kErrEncrypt unless both import and encryption succeed, and the
// pubkey is released either way.
Result<std::string> rsaEncrypt(const Certificate& recipient, std::string_view data) {
  if (recipient.keyAlgorithm() != GNUTLS_PK_RSA) return kErrKeyType;
  gnutls_pubkey_t key = nullptr;
  if (gnutls_pubkey_init(&key) < 0) return kErrInternal;
  Result<std::string> result = kErrEncrypt;
  gnutls_datum_t plain = datumOf(data);
  gnutls_datum_t cipher{};
  if (gnutls_pubkey_import_x509(key, recipient.get(), 0) >= 0 &&
      gnutls_pubkey_encrypt_data(key, 0, &plain, &cipher) >= 0) {
    result = take(cipher);
  }
  gnutls_pubkey_deinit(key);
  return result;
}

Result<std::string> cmsEnvelope(const Certificate& recipient, std::string_view data) {
  if (recipient.keyAlgorithm() != GNUTLS_PK_RSA) return kErrKeyType;
  // Each envelope gets a fresh 32-byte AES-256 key in a Secret and a 16-byte IV from the nonce
  // generator.
  Secret contentKey(std::string(32, '\0'));
  std::string iv(16, '\0');
  if (gnutls_rnd(GNUTLS_RND_KEY, contentKey.get().data(), 32) < 0 ||
      gnutls_rnd(GNUTLS_RND_NONCE, iv.data(), iv.size()) < 0) {
    return kErrInternal;
  }
  // The content key is encrypted first, so a recipient whose key cannot encrypt fails before any
  // content work.
  Result<std::string> encryptedKey = rsaEncrypt(recipient, contentKey.get());
  if (!encryptedKey.ok()) return encryptedKey.error;

  // PKCS #7 padding to the block size.
  Secret padded{std::string(data)};
  // Padding always adds 1 to 16 bytes. For example, 20 bytes of data get 12 bytes of value 12, and
  // 32 bytes get a full block of sixteen 16s.
  std::size_t pad = 16 - padded.get().size() % 16;
  padded.get().append(pad, static_cast<char>(pad));
  gnutls_cipher_hd_t cipher = nullptr;
  gnutls_datum_t keyDatum = datumOf(contentKey.get());
  gnutls_datum_t ivDatum = datumOf(iv);
  if (gnutls_cipher_init(&cipher, GNUTLS_CIPHER_AES_256_CBC, &keyDatum, &ivDatum) < 0) {
    return kErrInternal;
  }
  // The ciphertext is as long as the padded input, a multiple of 16.
  std::string encrypted(padded.get().size(), '\0');
  int status = gnutls_cipher_encrypt2(cipher, padded.get().data(), padded.get().size(),
                                      encrypted.data(), encrypted.size());
  gnutls_cipher_deinit(cipher);
  if (status < 0) return kErrEncrypt;

  // KeyTransRecipientInfo: version 0, issuerAndSerialNumber, rsaEncryption with NULL parameters,
  // and the encrypted content key.
  std::string recipientInfo = encode(
      der::kSequence, encode(der::kInteger, std::string(1, '\0')) +
                          encode(der::kSequence, recipient.rawIssuer() +
                                                     encode(der::kInteger, recipient.rawSerial())) +
                          encode(der::kSequence, kOidRsaEncryption + encode(der::kNull, "")) +
                          encode(der::kOctetString, encryptedKey.value));
  // EncryptedContentInfo: the data content type, AES-256-CBC with the IV as its OCTET STRING
  // parameter, and the ciphertext as primitive implicit [0] (tag 0x80).
  std::string encryptedContentInfo =
      encode(der::kSequence,
             kOidData + encode(der::kSequence, kOidAes256Cbc + encode(der::kOctetString, iv)) +
                 encode(0x80, encrypted));
  // EnvelopedData version 0, with exactly one recipient in the SET.
  std::string envelopedData =
      encode(der::kSequence, encode(der::kInteger, std::string(1, '\0')) +
                                 encode(der::kSet, recipientInfo) + encryptedContentInfo);
  return encode(der::kSequence, kOidEnvelopedData + encode(0xA0, envelopedData));
}

namespace {

// Recognised only so cmsParseEnvelope can refuse it with kErrUnsupportedAlgorithm.
const std::string kOidAuthEnvelopedData = der::oid("1.2.840.113549.1.9.16.1.23");
const std::string kOidRsaOaep = der::oid("1.2.840.113549.1.1.7");
const std::string kOidMgf1 = der::oid("1.2.840.113549.1.1.8");
const std::string kOidPSpecified = der::oid("1.2.840.113549.1.1.9");

// Content ciphers an envelope may name.
struct ContentCipher {
  const char* oid;
  gnutls_cipher_algorithm_t algorithm;
  std::size_t keySize;
  std::size_t blockSize;  // also the IV size
};
// Sizes enforced by cmsCheckCipher and cmsOpen: the IV must be blockSize bytes, the ciphertext a
// multiple of blockSize, and the content key keySize bytes. For example, 3DES needs a 24-byte key
// and an 8-byte IV.
constexpr ContentCipher kContentCiphers[] = {
    {"1.2.840.113549.3.7", GNUTLS_CIPHER_3DES_CBC, 24, 8},
    {kAes128Cbc, GNUTLS_CIPHER_AES_128_CBC, 16, 16},
    {kAes192Cbc, GNUTLS_CIPHER_AES_192_CBC, 24, 16},
    {kAes256Cbc, GNUTLS_CIPHER_AES_256_CBC, 32, 16},
};

// Exact match on the dotted text; null for any cipher not in the table.
const ContentCipher* contentCipher(const std::string& oid) {
  for (const ContentCipher& known : kContentCiphers) {
    if (oid == known.oid) return &known;
  }
  return nullptr;
}

// A hash AlgorithmIdentifier of the OAEP parameters: SEQUENCE { OID, NULL OPTIONAL }.
std::optional<gnutls_digest_algorithm_t> hashOf(std::string_view identifier, bool* known) {
  // The identifier must be exactly one SEQUENCE that starts with an OID; anything after the OID is
  // not inspected. An unknown digest still returns a value but clears *known, which only ever
  // changes from true to false.
  auto sequence = der::expect(identifier, der::kSequence);
  if (!sequence || !identifier.empty()) return std::nullopt;
  std::string_view fields = sequence->content;
  auto oid = der::expect(fields, der::kOid);
  std::optional<std::string> text = oid ? der::oidText(*oid) : std::nullopt;
  if (!text) return std::nullopt;
  gnutls_digest_algorithm_t digest = gnutls_oid_to_digest(text->c_str());
  *known = *known && digest != GNUTLS_DIG_UNKNOWN;
  return digest;
}

// RSAES-OAEP-params: [0] hash, [1] mask generation, [2] label source, each with a default.
// nullopt when malformed; `known` false when a part names something not supported.
std::optional<OaepParameters> oaepOf(std::string_view parameters, bool* known) {
  OaepParameters oaep;
  *known = true;
  // An absent parameters field means every default holds, as OaepParameters supplies them.
  if (parameters.empty()) return oaep;  // all defaults
  auto sequence = der::expect(parameters, der::kSequence);
  if (!sequence || !parameters.empty()) return std::nullopt;
  // Fields are accepted in any order, and a repeated field overwrites the earlier one. Any tag
  // other than [0], [1] or [2] is malformed.
  for (std::string_view fields = sequence->content; !fields.empty();) {
    auto field = der::read(fields);
    if (!field) return std::nullopt;
    if (field->tag == 0xA0) {
      auto hash = hashOf(field->content, known);
      if (!hash) return std::nullopt;
      oaep.hash = *hash;
    } else if (field->tag == 0xA1) {
      std::string_view content = field->content;
      auto mask = der::expect(content, der::kSequence);
      if (!mask || !content.empty()) return std::nullopt;
      std::string_view maskFields = mask->content;
      auto oid = der::expect(maskFields, der::kOid);
      if (!oid) return std::nullopt;
      // A mask function other than MGF1 marks the parameters unsupported, and its own parameters
      // are skipped.
      if (oid->whole != kOidMgf1) {
        *known = false;
        continue;
      }
      auto hash = hashOf(maskFields, known);
      if (!hash) return std::nullopt;
      oaep.maskHash = *hash;
    } else if (field->tag == 0xA2) {
      std::string_view content = field->content;
      auto source = der::expect(content, der::kSequence);
      if (!source || !content.empty()) return std::nullopt;
      std::string_view sourceFields = source->content;
      auto oid = der::expect(sourceFields, der::kOid);
      auto label = der::expect(sourceFields, der::kOctetString);
      if (!oid || !label) return std::nullopt;
      // A label source other than pSpecified still has its OCTET STRING copied but marks the
      // parameters unsupported.
      if (oid->whole != kOidPSpecified) *known = false;
      oaep.label = std::string(label->content);
    } else {
      return std::nullopt;
    }
  }
  return oaep;
}

// KeyTransRecipientInfo ::= SEQUENCE { version, rid, keyEncryptionAlgorithm, encryptedKey }
// rid: issuerAndSerialNumber SEQUENCE, or [0] IMPLICIT SubjectKeyIdentifier.
std::optional<EnvelopeRecipient> recipientOf(std::string_view items) {
  // All four fields are read in order before any check. Anything after encryptedKey is not
  // examined.
  auto version = der::expect(items, der::kInteger);
  auto rid = der::read(items);
  auto algorithm = der::expect(items, der::kSequence);
  auto encryptedKey = der::expect(items, der::kOctetString);
  if (!version || !rid || !algorithm || !encryptedKey) return std::nullopt;
  EnvelopeRecipient recipient;
  if (rid->tag == der::kSequence) {
    std::string_view ids = rid->content;
    auto issuer = der::expect(ids, der::kSequence);
    auto serial = der::expect(ids, der::kInteger);
    if (!issuer || !serial) return std::nullopt;
    // The issuer keeps the whole Name DER, tag included, to match Certificate::rawIssuer. The
    // serial keeps only the INTEGER content octets, to match rawSerial.
    recipient.issuer = std::string(issuer->whole);
    recipient.serial = std::string(serial->content);
  } else if (rid->tag == 0x80) {
    if (rid->content.empty()) return std::nullopt;
    recipient.keyId = std::string(rid->content);
  } else {
    return std::nullopt;
  }
  std::string_view algorithmFields = algorithm->content;
  auto algorithmOid = der::expect(algorithmFields, der::kOid);
  if (!algorithmOid) return std::nullopt;
  if (algorithmOid->whole == kOidRsaEncryption) {
    recipient.transport = KeyTransport::kRsaPkcs1;
  } else if (algorithmOid->whole == kOidRsaOaep) {
    bool known = true;
    auto oaep = oaepOf(algorithmFields, &known);
    if (!oaep) return std::nullopt;
    recipient.oaep = std::move(*oaep);
    recipient.transport = known ? KeyTransport::kRsaOaep : KeyTransport::kUnsupported;
  }
  recipient.encryptedKey = std::string(encryptedKey->content);
  return recipient;
}

}  // namespace

// Accepts exactly one ContentInfo with nothing after it. EnvelopedData is parsed,
// AuthEnvelopedData is refused as unsupported, and any other type is bad data.
Result<Envelope> cmsParseEnvelope(std::string_view in) {
  auto contentInfo = der::expect(in, der::kSequence);
  if (!contentInfo || !in.empty()) return kErrBadData;
  std::string_view fields = contentInfo->content;
  auto type = der::expect(fields, der::kOid);
  auto explicitContent = der::expect(fields, 0xA0);
  if (!type || !explicitContent) return kErrBadData;
  if (type->whole == kOidAuthEnvelopedData) return kErrUnsupportedAlgorithm;
  if (type->whole != kOidEnvelopedData) return kErrBadData;
  std::string_view body = explicitContent->content;
  auto enveloped = der::expect(body, der::kSequence);
  if (!enveloped) return kErrBadData;
  std::string_view parts = enveloped->content;
  auto version = der::expect(parts, der::kInteger);
  auto next = der::read(parts);
  if (next && next->tag == 0xA0) next = der::read(parts);  // originatorInfo
  if (!version || !next || next->tag != der::kSet) return kErrBadData;

  Envelope envelope;
  // Recipient infos that are not SEQUENCEs are skipped but noted, so cmsOpenWithToken can tell a
  // missing key from a recipient kind it does not read.
  for (std::string_view list = next->content; !list.empty();) {
    auto info = der::read(list);
    if (!info) return kErrBadData;
    if (info->tag != der::kSequence) {
      envelope.otherRecipientKinds = true;
      continue;
    }
    auto recipient = recipientOf(info->content);
    if (!recipient) return kErrBadData;
    envelope.recipients.push_back(std::move(*recipient));
  }

  auto encryptedContentInfo = der::expect(parts, der::kSequence);
  if (!encryptedContentInfo) return kErrBadData;
  std::string_view content = encryptedContentInfo->content;
  auto contentType = der::expect(content, der::kOid);
  auto algorithm = der::expect(content, der::kSequence);
  if (!contentType || !algorithm) return kErrBadData;
  std::string_view algorithmFields = algorithm->content;
  auto cipherOid = der::expect(algorithmFields, der::kOid);
  std::optional<std::string> oid = cipherOid ? der::oidText(*cipherOid) : std::nullopt;
  if (!oid) return kErrBadData;
  envelope.cipherOid = *oid;
  // Everything after the cipher OID is kept raw, for cmsCheckCipher and cmsOpen to read the IV
  // from.
  envelope.cipherParameters = std::string(algorithmFields);
  if (auto encrypted = der::read(content)) {
    // Primitive [0] carries the ciphertext directly; constructed [0] is joined from its pieces;
    // any other tag is bad data.
    if (encrypted->tag == 0x80) {
      envelope.encryptedContent = std::string(encrypted->content);
    } else if (encrypted->tag == 0xA0) {
      // Constructed form: a series of OCTET STRING pieces.
      for (std::string_view pieces = encrypted->content; !pieces.empty();) {
        auto piece = der::expect(pieces, der::kOctetString);
        if (!piece) return kErrBadData;
        envelope.encryptedContent += piece->content;
      }
    } else {
      return kErrBadData;
    }
  }
  // Detached content is not something a page can hand over.
  if (envelope.encryptedContent.empty()) return kErrBadData;
  return envelope;
}

// Example: AES-128-CBC with a 16-byte IV and 48 bytes of ciphertext passes. A 12-byte IV or 50
// bytes of ciphertext is kErrBadData, and an unlisted OID is kErrUnsupportedAlgorithm.
ErrorCode cmsCheckCipher(const Envelope& envelope) {
  const ContentCipher* cipher = contentCipher(envelope.cipherOid);
  if (cipher == nullptr) return kErrUnsupportedAlgorithm;
  std::string_view parameters = envelope.cipherParameters;
  auto iv = der::expect(parameters, der::kOctetString);
  if (!iv || !parameters.empty() || iv->content.size() != cipher->blockSize) return kErrBadData;
  if (envelope.encryptedContent.size() % cipher->blockSize != 0) return kErrBadData;
  return kOk;
}

bool cmsNames(const EnvelopeRecipient& recipient, const Certificate& certificate) {
  // A key identifier, when present, decides alone. Otherwise the issuer DER and the serial octets
  // must both match.
  if (!recipient.keyId.empty()) return recipient.keyId == certificate.subjectKeyId();
  return recipient.issuer == certificate.rawIssuer() && recipient.serial == certificate.rawSerial();
}

Result<Secret> cmsOpen(const Envelope& envelope, const Secret& contentKey) {
  // Checked again so cmsOpen holds on its own; after this check, the cipher lookup and IV read
  // below cannot fail.
  if (ErrorCode error = cmsCheckCipher(envelope); error != kOk) return error;
  const ContentCipher& cipherChoice = *contentCipher(envelope.cipherOid);
  std::string_view parameters = envelope.cipherParameters;
  std::string iv(der::expect(parameters, der::kOctetString)->content);
  // A wrong key size means the key transport gave garbage: the key was not for us.
  if (contentKey.get().size() != cipherChoice.keySize) return kErrDecrypt;
  gnutls_cipher_hd_t cipher = nullptr;
  gnutls_datum_t keyDatum = datumOf(contentKey.get());
  gnutls_datum_t ivDatum = datumOf(iv);
  if (gnutls_cipher_init(&cipher, cipherChoice.algorithm, &keyDatum, &ivDatum) < 0) {
    return kErrInternal;
  }
  // Plaintext buffer the size of the ciphertext, held in a Secret like the key.
  Secret plain(std::string(envelope.encryptedContent.size(), '\0'));
  int status = gnutls_cipher_decrypt2(cipher, envelope.encryptedContent.data(),
                                      envelope.encryptedContent.size(), plain.get().data(),
                                      plain.get().size());
  gnutls_cipher_deinit(cipher);
  if (status < 0) return kErrDecrypt;
  std::string& text = plain.get();
  // The last byte gives the pad count, which must be 1 to blockSize, and every padding byte must
  // equal it; a block ending 03 03 03 drops three bytes. Any mismatch reads as kErrDecrypt, the
  // same as a wrong key.
  unsigned char pad = static_cast<unsigned char>(text.back());
  if (pad == 0 || pad > cipherChoice.blockSize || pad > text.size()) return kErrDecrypt;
  for (std::size_t i = text.size() - pad; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) != pad) return kErrDecrypt;
  }
  // The padding bytes are wiped before the resize, so they do not stay in the buffer past its new
  // end.
  wipe(text.data() + text.size() - pad, pad);
  text.resize(text.size() - pad);
  return plain;
}

// The token picks a signature key with no certificate filter, and cmsSign signs with that key and
// its certificate.
Result<std::string> cmsSignWithToken(TokenBinding& token, Secret* pin, std::string_view data,
                                     const SignOptions& options) {
  return token.withKey(pin, kTypeSignature, {}, [&](KeyChoice& key) {
    return cmsSign(key.key.get(), key.certificate.certificate, data, options);
  });
}

Result<Secret> cmsOpenWithToken(TokenBinding& token, Secret* pin, std::string_view base64,
                                int keyUsage) {
  // keyUsage is a mask of kTypeSignature and kTypeEncryption only, 0 to 3. Anything else, kTypeCa
  // included, is kErrBadFlag.
  if (keyUsage < 0 || keyUsage > (kTypeSignature | kTypeEncryption)) return kErrBadFlag;
  if (base64.empty()) return kErrMissingParameter;
  Result<std::string> der = base64Decode(base64);
  if (!der.ok()) return der.error;
  Result<Envelope> envelope = cmsParseEnvelope(der.value);
  if (!envelope.ok()) return envelope.error;
  // Before any login: a page learns that the cipher is not supported without a PIN.
  if (ErrorCode error = cmsCheckCipher(envelope.value); error != kOk) return error;
  const EnvelopeRecipient* match = nullptr;
  // Filter for withKey: it accepts a token certificate that any recipient names and records that
  // recipient in match, which the key callback below then uses.
  auto recipientOf = [&](const TokenCertificate& candidate) {
    for (const EnvelopeRecipient& recipient : envelope.value.recipients) {
      if (cmsNames(recipient, candidate.certificate)) {
        match = &recipient;
        return true;
      }
    }
    return false;
  };
  Result<Secret> plain =
      token.withKey(pin, keyUsage, recipientOf, [&](KeyChoice& key) -> Result<Secret> {
        // The key transports read here all need RSA keys.
        if (key.certificate.certificate.keyAlgorithm() != GNUTLS_PK_RSA) return kErrKeyType;
        Result<Secret> contentKey = kErrUnsupportedAlgorithm;
        // kUnsupported leaves contentKey at kErrUnsupportedAlgorithm.
        switch (match->transport) {
          case KeyTransport::kRsaPkcs1:
            contentKey = token.decryptPkcs1(key.certificate, match->encryptedKey);
            break;
          case KeyTransport::kRsaOaep:
            contentKey = token.decryptOaep(key.certificate, match->oaep, match->encryptedKey);
            break;
          case KeyTransport::kUnsupported:
            break;
        }
        if (!contentKey.ok()) return contentKey.error;
        return cmsOpen(envelope.value, contentKey.value);
      });
  // Recipients of kinds not read here may well have been this token's keys.
  if (plain.error == kErrNoKey) {
    // kErrNoKey from withKey becomes kErrUnsupportedAlgorithm when skipped recipient kinds exist,
    // and kErrDecrypt otherwise.
    return envelope.value.otherRecipientKinds ? kErrUnsupportedAlgorithm : kErrDecrypt;
  }
  return plain;
}

}  // namespace qm::component
