/*
 * Wraps a GnuTLS X.509 certificate handle built from Base64 or PEM text, and reads names, serial,
 * key, validity, policies, usage and extensions from it. fromText strips an optional PEM frame and
 * decodes Base64. fromDer then imports the DER, keeps the re-exported bytes in der_, and rejects
 * input that does not export back to the same bytes. Every accessor queries the handle in crt_,
 * which moves hand over and the destructor releases; a default or moved-from object holds a null
 * handle. Name attributes and subject directory attributes are decoded here with the der helpers,
 * and certificateType folds key usage and CA status into type bits.
 */
#include "component/certificate.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <ctime>

#include "component/code_page.h"
#include "component/der.h"

namespace qm::component {

namespace {

// Copies a GnuTLS-allocated datum into a string, then frees the library buffer and nulls the
// pointer, so the caller must not free it again.
std::string datumText(gnutls_datum_t& datum) {
  std::string text(reinterpret_cast<const char*>(datum.data), datum.size);
  gnutls_free(datum.data);
  datum.data = nullptr;
  return text;
}

// The text of a directory string or time value; other types as Base64 of their DER.
std::string attributeValueText(const der::Element& value) {
  // Character strings and times return their content octets unchanged, so a UTF8String "abc"
  // yields "abc". An OID or SEQUENCE value yields the Base64 of its whole tag, length and content.
  switch (value.tag) {
    case 0x0C:  // UTF8String
    case 0x13:  // PrintableString
    case 0x16:  // IA5String
    case 0x14:  // TeletexString (Latin-1 in practice; ASCII is what matters)
    case 0x12:  // NumericString
    case 0x17:  // UTCTime
    case 0x18:  // GeneralizedTime
      return std::string(value.content);
    default:
      return base64Encode(value.whole);
  }
}

// The text of a DirectoryString; nullopt for other value types.
std::optional<std::string> directoryText(const der::Element& value) {
  // BMPString and UniversalString are converted from UTF-16BE and UTF-32BE. A failed conversion
  // gives nullopt, so nameAttribute falls back to the library's own rendering.
  switch (value.tag) {
    case 0x0C:  // UTF8String
    case 0x13:  // PrintableString
    case 0x16:  // IA5String
    case 0x14:  // TeletexString
    case 0x12:  // NumericString
      return std::string(value.content);
    case 0x1E: {  // BMPString
      Result<std::string> text = toUtf8(value.content, "UTF-16BE");
      return text.ok() ? std::optional(text.value) : std::nullopt;
    }
    case 0x1C: {  // UniversalString
      Result<std::string> text = toUtf8(value.content, "UTF-32BE");
      return text.ok() ? std::optional(text.value) : std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

using DnByOid = int (*)(gnutls_x509_crt_t, const char*, unsigned, unsigned, void*, std::size_t*);

// The first value of a name attribute as text. Read raw and decoded here: GnuTLS gives the
// attributes it has no name for (organizationIdentifier among them) as "#" and hex.
std::string nameAttribute(gnutls_x509_crt_t crt, const char* oid, DnByOid read) {
  // Fixed buffer for one value; each read call replaces size with the number of bytes written.
  char value[1024];
  std::size_t size = sizeof value;
  // The first pass asks for the raw DER (fourth argument 1). It is used only when it parses as
  // exactly one element with nothing left over, and that element is a directory string type.
  if (read(crt, oid, 0, 1, value, &size) >= 0) {
    std::string_view raw(value, size);
    auto element = der::read(raw);
    if (element && raw.empty()) {
      if (auto text = directoryText(*element)) return *text;
    }
  }
  // The first call overwrote size, so it is reset before the second, non-raw read. A failure of
  // that read, for example an absent attribute, gives an empty string.
  size = sizeof value;
  if (read(crt, oid, 0, 0, value, &size) < 0) return "";
  return std::string(value, size);
}

}  // namespace

// Takes over the handle and the DER and nulls the source handle, so only one object ever
// deinitializes it.
Certificate::Certificate(Certificate&& other) noexcept
    : crt_(other.crt_), der_(std::move(other.der_)) {
  other.crt_ = nullptr;
}

Certificate& Certificate::operator=(Certificate&& other) noexcept {
  if (this != &other) {
    // Releases any handle already owned before adopting the other's. The self check keeps a
    // self-move from freeing the handle it would then keep.
    if (crt_ != nullptr) gnutls_x509_crt_deinit(crt_);
    crt_ = other.crt_;
    der_ = std::move(other.der_);
    other.crt_ = nullptr;
  }
  return *this;
}

Certificate::~Certificate() {
  if (crt_ != nullptr) gnutls_x509_crt_deinit(crt_);
}

Result<Certificate> Certificate::fromText(std::string_view text) {
  // Text made only of spaces, tabs, CR and LF counts as missing. The doubled limit is a rough
  // bound applied before decoding, since Base64 with line breaks is longer than its DER;
  // base64Decode enforces the exact byte limit.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return kErrMissingParameter;
  if (text.size() > kMaxCertificateBytes * 2) return kErrTooLarge;
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  // When a PEM header is present, only the text between it and the first footer after it is
  // decoded, and anything outside is ignored. Without a header, the whole text is taken as Base64.
  if (auto begin = text.find(kBegin); begin != std::string_view::npos) {
    auto end = text.find(kEnd, begin);
    if (end == std::string_view::npos) return kErrNotCertificate;
    text = text.substr(begin + kBegin.size(), end - begin - kBegin.size());
  }
  Result<std::string> der = base64Decode(text, kMaxCertificateBytes);
  if (!der.ok()) return der.error;
  return fromDer(der.value);
}

Result<Certificate> Certificate::fromDer(std::string_view der) {
  // Checked here as well, because fromDer can be called directly with DER.
  if (der.empty()) return kErrNotCertificate;
  if (der.size() > kMaxCertificateBytes) return kErrTooLarge;
  Certificate certificate;
  // On any early return, the local certificate's destructor releases the handle initialized here.
  if (gnutls_x509_crt_init(&certificate.crt_) < 0) return kErrInternal;
  // The datum only points at the caller's bytes. The const_cast exists for the C API, which reads
  // them during import.
  gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                       static_cast<unsigned>(der.size())};
  if (gnutls_x509_crt_import(certificate.crt_, &datum, GNUTLS_X509_FMT_DER) < 0) {
    return kErrNotCertificate;
  }
  // Trailing bytes after the certificate mean the text was not one certificate.
  gnutls_datum_t exported{};
  if (gnutls_x509_crt_export2(certificate.crt_, GNUTLS_X509_FMT_DER, &exported) < 0) {
    return kErrNotCertificate;
  }
  certificate.der_ = datumText(exported);
  // der_ now holds the exported certificate. Input with extra bytes after the certificate differs
  // from it and is rejected.
  if (certificate.der_ != der) return kErrNotCertificate;
  return certificate;
}

// Upper-case hex of the INTEGER content octets that rawSerial returns; empty when the serial
// cannot be read.
std::string Certificate::serialHex() const {
  return hexUpper(rawSerial());
}

std::string Certificate::rawSerial() const {
  // The serial is read into 128 bytes. Any failure of the call, including a serial too long for
  // the buffer, yields an empty string.
  unsigned char serial[128];
  std::size_t size = sizeof serial;
  if (gnutls_x509_crt_get_serial(crt_, serial, &size) < 0) return "";
  return std::string(reinterpret_cast<char*>(serial), size);
}

std::string Certificate::subject() const {
  gnutls_datum_t dn{};
  // Flag 0 takes the library's RFC 4514 text. Any failure gives an empty name.
  if (gnutls_x509_crt_get_dn3(crt_, &dn, 0) < 0) return "";
  return datumText(dn);
}

std::string Certificate::issuer() const {
  gnutls_datum_t dn{};
  if (gnutls_x509_crt_get_issuer_dn3(crt_, &dn, 0) < 0) return "";
  return datumText(dn);
}

// Same decoding as issuerAttribute; only the GnuTLS reader passed in differs.
std::string Certificate::subjectAttribute(const char* oid) const {
  return nameAttribute(crt_, oid, &gnutls_x509_crt_get_dn_by_oid);
}

std::string Certificate::issuerAttribute(const char* oid) const {
  return nameAttribute(crt_, oid, &gnutls_x509_crt_get_issuer_dn_by_oid);
}

// The issuer Name's DER. cmsSign and cmsEnvelope place it in issuerAndSerialNumber, and cmsNames
// compares it with a recipient's issuer.
std::string Certificate::rawIssuer() const {
  gnutls_datum_t dn{};
  if (gnutls_x509_crt_get_raw_issuer_dn(crt_, &dn) < 0) return "";
  return datumText(dn);
}

// Imports the key into a temporary pubkey and exports it as DER. The pubkey is released on every
// path after init, and any failure leaves the result empty.
std::string Certificate::publicKeyDer() const {
  gnutls_pubkey_t key = nullptr;
  if (gnutls_pubkey_init(&key) < 0) return "";
  std::string out;
  gnutls_datum_t spki{};
  if (gnutls_pubkey_import_x509(key, crt_, 0) >= 0 &&
      gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &spki) >= 0) {
    out = datumText(spki);
  }
  gnutls_pubkey_deinit(key);
  return out;
}

std::string Certificate::subjectKeyId() const {
  unsigned char id[128];
  std::size_t size = sizeof id;
  unsigned critical = 0;
  // The extension, when present, decides the result; the critical flag is read but not used.
  if (gnutls_x509_crt_get_subject_key_id(crt_, id, &size, &critical) >= 0) {
    return std::string(reinterpret_cast<char*>(id), size);
  }
  // SubjectPublicKeyInfo ::= SEQUENCE { algorithm, subjectPublicKey BIT STRING }
  std::string spki = publicKeyDer();
  std::string_view in = spki;
  auto info = der::expect(in, der::kSequence);
  if (!info) return "";
  std::string_view fields = info->content;
  auto algorithm = der::expect(fields, der::kSequence);
  // The BIT STRING is read only after the algorithm SEQUENCE. A missing part or an empty bit
  // string gives an empty identifier.
  auto bits = der::expect(fields, 0x03);
  if (!algorithm || !bits || bits->content.empty()) return "";
  // The first content octet counts unused bits, so the hash covers only the key bits after it.
  std::string_view key = bits->content.substr(1);  // after the unused-bits octet
  // SHA-1 output is 20 bytes, which sets the digest buffer size.
  std::string digest(20, '\0');
  if (gnutls_hash_fast(GNUTLS_DIG_SHA1, key.data(), key.size(), digest.data()) < 0) return "";
  return digest;
}

gnutls_pk_algorithm_t Certificate::keyAlgorithm() const {
  // A negative GnuTLS error maps to GNUTLS_PK_UNKNOWN, which rsaEncrypt and cmsEnvelope reject as
  // not RSA.
  int algorithm = gnutls_x509_crt_get_pk_algorithm(crt_, nullptr);
  return algorithm < 0 ? GNUTLS_PK_UNKNOWN : static_cast<gnutls_pk_algorithm_t>(algorithm);
}

std::int64_t Certificate::notBefore() const {
  return gnutls_x509_crt_get_activation_time(crt_);
}

std::int64_t Certificate::notAfter() const {
  return gnutls_x509_crt_get_expiration_time(crt_);
}

// The version as GnuTLS reports it, or its negative error code.
int Certificate::version() const {
  return gnutls_x509_crt_get_version(crt_);
}

std::string Certificate::signatureAlgorithmName() const {
  // Only a positive algorithm code is looked up by name. Without a name, the OID text is returned
  // instead, and that can itself be empty.
  int algorithm = gnutls_x509_crt_get_signature_algorithm(crt_);
  const char* name = algorithm > 0
                         ? gnutls_sign_get_name(static_cast<gnutls_sign_algorithm_t>(algorithm))
                         : nullptr;
  return name != nullptr ? name : signatureAlgorithmOid();
}

std::string Certificate::signatureAlgorithmOid() const {
  char oid[128];
  std::size_t size = sizeof oid;
  if (gnutls_x509_crt_get_signature_oid(crt_, oid, &size) < 0) return "";
  return std::string(oid);
}

std::vector<std::string> Certificate::policyOids() const {
  std::vector<std::string> oids;
  // Policies are read by index until the library reports an error, which ends the list. Each
  // policy is released after its OID is copied.
  for (unsigned i = 0;; ++i) {
    gnutls_x509_policy_st policy{};
    if (gnutls_x509_crt_get_policy(crt_, i, &policy, nullptr) < 0) break;
    if (policy.oid != nullptr) oids.emplace_back(policy.oid);
    gnutls_x509_policy_release(&policy);
  }
  return oids;
}

int Certificate::keyUsage() const {
  unsigned usage = 0;
  // Gives -1 when usage cannot be read, including when the extension is absent; certificateType
  // then counts the key as fit for both uses.
  if (gnutls_x509_crt_get_key_usage(crt_, &usage, nullptr) < 0) return -1;
  return static_cast<int>(usage);
}

bool Certificate::isCa() const {
  unsigned critical = 0;
  // Both zero (cA false) and negative codes, including a missing extension, count as not CA.
  return gnutls_x509_crt_get_basic_constraints(crt_, &critical, nullptr, nullptr) > 0;
}

// Example: a non-CA with only key encipherment gives kTypeEncryption (0x2). A CA without key usage
// gives 0x4|0x1|0x2 = 0x7.
int certificateType(const Certificate& certificate) {
  int usage = certificate.keyUsage();
  int type = certificate.isCa() ? kTypeCa : 0;
  if (usage < 0) return type | kTypeSignature | kTypeEncryption;
  if (usage & (GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_NON_REPUDIATION)) type |= kTypeSignature;
  if (usage &
      (GNUTLS_KEY_KEY_ENCIPHERMENT | GNUTLS_KEY_DATA_ENCIPHERMENT | GNUTLS_KEY_KEY_AGREEMENT)) {
    type |= kTypeEncryption;
  }
  return type;
}

std::vector<Certificate::Extension> Certificate::extensions() const {
  std::vector<Extension> out;
  // Stops at the first index whose OID or data cannot be read. Each value is copied and freed
  // through datumText.
  for (unsigned i = 0;; ++i) {
    char oid[128];
    std::size_t size = sizeof oid;
    unsigned critical = 0;
    if (gnutls_x509_crt_get_extension_info(crt_, i, oid, &size, &critical) < 0) break;
    gnutls_datum_t value{};
    if (gnutls_x509_crt_get_extension_data2(crt_, i, &value) < 0) break;
    out.push_back(Extension{oid, critical != 0, datumText(value)});
  }
  return out;
}

Result<std::vector<Certificate::Attribute>> Certificate::subjectDirectoryAttributes() const {
  gnutls_datum_t value{};
  unsigned critical = 0;
  // Only the first instance (index 0) is read. Absence is kErrNotPresent, which differs from an
  // empty list.
  if (gnutls_x509_crt_get_extension_by_oid2(crt_, "2.5.29.9", 0, &value, &critical) < 0) {
    return kErrNotPresent;
  }
  std::string bytes = datumText(value);
  // SEQUENCE OF Attribute; Attribute ::= SEQUENCE { type OID, values SET OF ANY }
  std::string_view in = bytes;
  auto outer = der::expect(in, der::kSequence);
  // Bytes after the outer SEQUENCE make the whole extension bad data.
  if (!outer || !in.empty()) return kErrBadData;
  std::vector<Attribute> attributes;
  for (std::string_view list = outer->content; !list.empty();) {
    auto attribute = der::expect(list, der::kSequence);
    if (!attribute) return kErrBadData;
    std::string_view fields = attribute->content;
    auto type = der::expect(fields, der::kOid);
    auto values = der::expect(fields, der::kSet);
    std::optional<std::string> oid = type ? der::oidText(*type) : std::nullopt;
    if (!oid || !values) return kErrBadData;
    Attribute entry{*oid, {}};
    // Each SET member becomes one text, in encoded order. One unreadable value fails the whole
    // result instead of being skipped.
    for (std::string_view set = values->content; !set.empty();) {
      auto item = der::read(set);
      if (!item) return kErrBadData;
      entry.values.push_back(attributeValueText(*item));
    }
    attributes.push_back(std::move(entry));
  }
  return attributes;
}

// Example: 0 gives "1970-01-01 00:00:00". A time that gmtime_r cannot convert gives an empty text.
std::string utcText(std::int64_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (gmtime_r(&time, &parts) == nullptr) return "";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

}  // namespace qm::component
