// The crypto component: the 58 methods of IZDGPKICrypt over tokens, certificates, CMS and XML
// signatures. Each method resets the last error, does its work through one body, and on failure
// leaves its output untouched and answers hresultOf(error). docs/component.md is the reference.
#include <gnutls/gnutls.h>
#include <gnutls/pkcs11.h>

#include <atomic>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "component/certificate.h"
#include "component/cms.h"
#include "component/code_page.h"
#include "component/common.h"
#include "component/method_io.h"
#include "component/token.h"
#include "component/token_binding.h"
#include "component/xml_sign.h"
#include "component/zdgpki_crypt.h"

namespace qm::component {

namespace {

using namespace qm::com;

// The text GetVersion answers for flag 0.
constexpr char kComponentVersion[] = "1.0.0";

// iFlags bits shared by the data functions.
constexpr std::int32_t kFlagDetached = 0x1;       // CMS without the content
constexpr std::int32_t kFlagBase64Data = 0x2;     // data in / plaintext out as Base64 bytes
constexpr std::int32_t kFlagNoCertificate = 0x4;  // CMS without the signer's certificate
constexpr std::int32_t kFlagNoSigningTime = 0x8;  // CMS without the signing time
// Several names share the value 0x1; which meaning applies depends only on the method, through its
// entry in kFlagRules.
constexpr std::int32_t kFlagAllTokens = 0x1;      // enumeration over every token
constexpr std::int32_t kFlagAlternate = 0x1;      // inspection: the second output form
constexpr std::int32_t kFlagCurrentOnly = 0x1;    // card detection: only the current token
// A negative sentinel cannot clash with any bit set; flagsAllowed reads it as any non-negative
// value.
constexpr std::int32_t kFlagCount = -1;           // not bits: a count or index, any value from 0

// What each method's flag parameter may hold. Bits outside the set are refused, so a page's typo
// never silently changes what is signed or decrypted. docs/component.md lists the same sets.
struct FlagRule {
  std::string_view method;
  std::int32_t allowed;  // bits, or kFlagCount
};
// Read only at compile time by flagsOf, which takes the first entry whose name matches the method.
constexpr FlagRule kFlagRules[] = {
    {"GPKI_EnumCerts", kFlagAllTokens},
    {"CAPICertGetSerialNumber", 0},
    {"CAPICertGetIssuer", kFlagAlternate},
    {"CAPICertGetSubject", kFlagAlternate},
    {"GPKI_GetTailOfCitizenID", kFlagCount},
    {"GPKI_GetCertType", 0},
    {"GPKI_GetOrganizationID", 0},
    {"GPKI_GetCardHolderRank", 0},
    {"GPKI_GetCertTypeOID", kFlagCount},
    {"GPKI_GetEntityOID", kFlagCount},
    {"CAPICertGetPublicKey", kFlagAlternate},
    {"CAPICertGetNotBefore", kFlagAlternate},
    {"CAPICertGetNotAfter", kFlagAlternate},
    {"CAPICertGetVersion", 0},
    {"GPKI_EncryptByCert", kFlagBase64Data},
    {"GPKI_Decrypt", kFlagBase64Data},
    {"GPKI_Decrypt2File", 0},
    {"GPKI_XMLSignTemplate", 0},
    {"GPKI_SetReaderSlot", 0},
    {"GPKI_EnumCertsToString", kFlagAllTokens},
    {"GPKI_DecryptEx", kFlagBase64Data},
    {"GPKI_SignDataInit", 0},
    {"GPKI_SignDataFinal", 0},
    {"GPKI_XMLSignTemplateFile", 0},
    {"GPKI_XMLSignTemplateDigest", 0},
    {"GPKI_XMLSignTemplateFileUpdate", 0},
    {"GPKI_SignInit", 0},
    {"GPKI_SignFinal", 0},
    {"GPKI_XMLSignTemplateDigestUpdate", 0},
    {"GPKI_RSADecrypt", kFlagBase64Data},
    {"GPKI_RSAEncryptByCert", kFlagBase64Data},
    {"GPKI_XMLSignTemplateUpdate", 0},
    {"GPKI_XMLSignTemplateFile2File", 0},
    {"GPKI_XMLSignTemplateDigest2File", 0},
    {"GPKI_GetAttributeCert", kFlagCount},
    {"GPKI_VerifyPIN", 0},
    {"GetVersion", 0x1},  // 0 the component, 1 the crypto library
    {"GPKI_SignData", kFlagDetached | kFlagBase64Data | kFlagNoCertificate | kFlagNoSigningTime},
    {"GPKI_SignDataUpdate",
     kFlagDetached | kFlagBase64Data | kFlagNoCertificate | kFlagNoSigningTime},
    {"GPKI_PureSign", kFlagBase64Data},
    {"CryptCertGetSignatureAlgorithm", kFlagAlternate},
    {"CryptSignatureGetAlgorithm", kFlagAlternate},
    {"GPKI_SignInitLogin", 0},
    {"GPKI_DetectCard", kFlagCurrentOnly},
    {"GPKI_CertGetSubjectDirectoryAttrs", 0},
    {"CryptCertGetExtension", 0},
};

// The rule of a method, found while compiling: a method missing from the table does not build.
consteval std::int32_t flagsOf(std::string_view method) {
  // Runs only while compiling: reaching the throw makes the call not a constant expression, so a
  // misspelt method name fails the build instead of getting a default rule.
  for (const FlagRule& rule : kFlagRules) {
    if (rule.method == method) return rule.allowed;
  }
  throw "no flag rule for this method";
}

bool flagsAllowed(std::int32_t allowed, std::int32_t flags) {
  // With kFlagCount, 0, 7 or 100 are accepted and -1 is refused.
  if (allowed == kFlagCount) return flags >= 0;
  // Any set bit outside allowed refuses: with allowed 0x2, flags 0x3 leave 0x1 after masking and
  // fail.
  return (flags & ~allowed) == 0;
}

std::optional<gnutls_digest_algorithm_t> hashOf(std::int32_t flag) {
  switch (flag) {
    case 0:
    case 2:
      return GNUTLS_DIG_SHA256;
    case 1:
      return GNUTLS_DIG_SHA1;
    case 3:
      return GNUTLS_DIG_SHA384;
    case 4:
      return GNUTLS_DIG_SHA512;
    default:
      return std::nullopt;
  }
}

// The separator is added only once the output is non-empty, so leading empty parts add none: {"",
// "a"} joins to "a".
std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// Certificate fields in a method's two output forms.
Result<std::string> nameOf(std::int32_t flags, std::string dn, std::string commonName) {
  // Without the alternate bit the whole distinguished name is answered; with it only the common
  // name, and a certificate lacking one gives kErrNotPresent rather than an empty text.
  if ((flags & kFlagAlternate) == 0) return dn;
  if (commonName.empty()) return kErrNotPresent;
  return commonName;
}

Result<std::string> timeOf(std::int32_t flags, std::int64_t seconds) {
  // A negative time is refused as kErrNotCertificate; otherwise the alternate bit chooses the
  // seconds as decimal text over the utcText form.
  if (seconds < 0) return kErrNotCertificate;
  return (flags & kFlagAlternate) ? std::to_string(seconds) : utcText(seconds);
}

// Policy OID number `flags` from `first` on.
Result<std::string> policyAt(const Certificate& certificate, std::int32_t flags,
                             std::size_t first) {
  // Callers pass the method's flag as the index; a negative one is refused before the unsigned
  // conversion below could turn it into a huge index.
  if (flags < 0) return kErrBadFlag;
  std::vector<std::string> policies = certificate.policyOids();
  // GPKI_EntityOID-style callers start at 1, so their flag 0 reads the second policy OID. With
  // three policies, first 1 and flags 2 give index 3, past the end, so kErrNotPresent.
  std::size_t index = first + static_cast<std::size_t>(flags);
  if (index >= policies.size()) return kErrNotPresent;
  return policies[index];
}

DataForm dataFormOf(std::int32_t flags) {
  // Bit 0x2 set means the data is Base64 bytes; clear means text converted through a code page.
  return (flags & kFlagBase64Data) ? DataForm::kBase64 : DataForm::kCodePageText;
}

TokenScope tokensOf(std::int32_t flags) {
  // Bit 0x1 set widens enumeration to every token; clear keeps it to the current one.
  return (flags & kFlagAllTokens) ? TokenScope::kAll : TokenScope::kCurrent;
}

// What each XML method does: where its XML comes from, whether the reference digests are
// computed or the template's kept, and whether it signs with the token.
struct XmlRule {
  std::string_view method;
  XmlFrom from;
  XmlDigests digests;
  XmlSigning signing;
  // Left 0 in kXmlRules and filled by xmlRule from kFlagRules, so each method's flag set is
  // written in one place only.
  std::int32_t allowedFlags = 0;  // from kFlagRules; none for the methods without flags
};
// The two Calc methods have no kFlagRules entry and no flag parameter, so their allowedFlags stay
// 0 and they run with kNoFlags.
constexpr XmlRule kXmlRules[] = {
    {"GPKI_XMLSignTemplate", XmlFrom::kText, XmlDigests::kCompute, XmlSigning::kTokenKey},
    {"GPKI_XMLSignTemplateFile", XmlFrom::kFile, XmlDigests::kCompute, XmlSigning::kTokenKey},
    {"GPKI_XMLCalcTemplateDigest", XmlFrom::kText, XmlDigests::kCompute, XmlSigning::kDigestsOnly},
    {"GPKI_XMLCalcTemplateFileDigest", XmlFrom::kFile, XmlDigests::kCompute,
     XmlSigning::kDigestsOnly},
    {"GPKI_XMLSignTemplateDigest", XmlFrom::kText, XmlDigests::kKeep, XmlSigning::kTokenKey},
    {"GPKI_XMLSignTemplateFileUpdate", XmlFrom::kFile, XmlDigests::kCompute, XmlSigning::kTokenKey},
    {"GPKI_XMLSignTemplateDigestUpdate", XmlFrom::kText, XmlDigests::kKeep, XmlSigning::kTokenKey},
    {"GPKI_XMLSignTemplateUpdate", XmlFrom::kText, XmlDigests::kCompute, XmlSigning::kTokenKey},
    {"GPKI_XMLSignTemplateFile2File", XmlFrom::kFile, XmlDigests::kCompute, XmlSigning::kTokenKey},
    {"GPKI_XMLSignTemplateDigest2File", XmlFrom::kText, XmlDigests::kKeep, XmlSigning::kTokenKey},
};

// The rule of an XML method, found while compiling like flagsOf.
consteval XmlRule xmlRule(std::string_view method) {
  // Each rule is taken by value, so allowedFlags is set on the copy while the table stays
  // constant.
  for (XmlRule rule : kXmlRules) {
    if (rule.method != method) continue;
    // Scans every flag rule without stopping; a method with no flag rule keeps allowedFlags 0.
    for (const FlagRule& flags : kFlagRules) {
      if (flags.method == method) rule.allowedFlags = flags.allowed;
    }
    return rule;
  }
  throw "no XML rule for this method";
}

// Passed as the flags of methods without a flag parameter; it meets their allowedFlags of 0.
constexpr std::int32_t kNoFlags = 0;  // for the methods without a flag parameter
// Marks a method that has no PIN parameter, as distinct from a PIN that is empty.
constexpr const BSTR* kNoPin = nullptr;

// The work an XML method's parameters ask for.
XmlTask xmlTask(const XmlRule& rule, BSTR xml, BSTR signId, XmlEncoding encoding) {
  // Designated initializers in declaration order; source holds the XML text or a file path, told
  // apart by from.
  return XmlTask{.source = text(xml),
                 .from = rule.from,
                 .signId = text(signId),
                 .digests = rule.digests,
                 .signing = rule.signing,
                 .encoding = encoding};
}

// The COM object behind IZDGPKICrypt. Every interface method goes through run, which sets
// lastError_; the code page, the token binding and the reference folders persist across calls on
// one instance.
class Crypt final : public IZDGPKICrypt {
 public:
  // The runtime is handed to Output, which every method uses to write its result.
  explicit Crypt(const ComponentRuntimeApi* runtime) : out_(runtime) {}

  // ---- IUnknown, IDispatch ----
  HRESULT QueryInterface(const Guid& interfaceId, void** object) override {
    if (object == nullptr) return E_POINTER;
    // Only IUnknown, IDispatch and the component's own interface are answered; all three get the
    // same pointer and one added reference.
    if (interfaceId == IID_IUnknown || interfaceId == IID_IDispatch ||
        interfaceId == kIZDGPKICryptInterfaceId) {
      *object = static_cast<IZDGPKICrypt*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // Atomic so that AddRef and Release on different threads do not lose counts.
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    ULONG left = --references_;
    // The last Release deletes the object; the destructor is private, so this is the only way it
    // is destroyed.
    if (left == 0) delete this;
    return left;
  }
  // No type information is offered, and GetIDsOfNames and Invoke answer E_NOTIMPL, so callers
  // reach the methods through the vtable.
  HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(std::uint32_t, std::uint32_t, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const Guid&, OLECHAR**, std::uint32_t, std::uint32_t,
                        std::int32_t*) override {
    return E_NOTIMPL;
  }
  HRESULT Invoke(std::int32_t, const Guid&, std::uint32_t, std::uint16_t, void*, VARIANT*, void*,
                 std::uint32_t*) override {
    return E_NOTIMPL;
  }

  // ---- state and errors ----
  HRESULT get_lastError(std::int32_t* result) override {
    // Not wrapped in run, so reading the last error does not reset it.
    if (result == nullptr) return E_POINTER;
    *result = lastError_;
    return S_OK;
  }

  HRESULT SetCodePage(std::int32_t codePage) override {
    return run([&]() -> ErrorCode {
      // An unknown code page is refused and the stored one stays in effect.
      if (!codePageName(codePage)) return kErrCodePage;
      codePage_ = codePage;
      return kOk;
    });
  }

  HRESULT SetDialogString(std::int32_t dlgID, std::int32_t IDS, BSTR value,
                          std::int32_t* result) override {
    return run([&]() -> ErrorCode {
      if (value == nullptr) return kErrMissingParameter;
      // Kept only: PINs come from the page, so the component shows no dialog of its own.
      dialogStrings_[{dlgID, IDS}] = text(value);
      // The stored string is never read back by this class; the method answers 0 once it is kept.
      return out_.number(result, 0);
    });
  }

  HRESULT GetVersion(std::int32_t flag, BSTR* result) override {
    // The rule allows only bit 0x1: 0 gives the component version, 1 the GnuTLS runtime version as
    // gnutls_check_version(nullptr) reports it.
    return run(flagsOf("GetVersion"), flag, [&]() -> ErrorCode {
      if (flag == 0) return out_.text(result, kComponentVersion);
      return out_.text(result, std::string("GnuTLS ") + gnutls_check_version(nullptr));
    });
  }

  // ---- Base64 ----
  HRESULT GPKI_Base64Encode(BSTR srcData, BSTR codePage, BSTR* result) override {
    return run([&]() -> ErrorCode {
      if (srcData == nullptr) return kErrMissingParameter;
      auto name = codePageName(text(codePage), codePage_);
      if (!name) return kErrCodePage;
      // The UTF-8 text is first converted into the chosen code page, so the Base64 encodes those
      // bytes, not the UTF-8 form.
      Result<std::string> bytes = fromUtf8(text(srcData), *name);
      if (!bytes.ok()) return bytes.error;
      // Kept in a Secret so the plain bytes are wiped when the body ends.
      Secret owned(std::move(bytes.value));
      return out_.text(result, base64Encode(owned.get()));
    });
  }

  HRESULT GPKI_Base64Decode(BSTR base64String, BSTR outCodePage, BSTR* result) override {
    return run([&]() -> ErrorCode {
      if (base64String == nullptr) return kErrMissingParameter;
      auto name = codePageName(text(outCodePage), codePage_);
      if (!name) return kErrCodePage;
      // Decoded under the default kMaxDataBytes limit, then converted from the chosen code page to
      // UTF-8 for the BSTR.
      Result<std::string> bytes = base64Decode(text(base64String));
      if (!bytes.ok()) return bytes.error;
      Secret owned(std::move(bytes.value));
      Result<std::string> decoded = toUtf8(owned.get(), *name);
      if (!decoded.ok()) return decoded.error;
      Secret plain(std::move(decoded.value));
      return out_.text(result, plain.get());
    });
  }

  // ---- certificate inspection ----
  HRESULT CAPICertGetSerialNumber(BSTR strCert, std::int32_t iFlags, BSTR* result) override {
    // inspect parses the certificate text and hands the Certificate to the lambda; the lambda's
    // error or text becomes the method's answer.
    return inspect(flagsOf("CAPICertGetSerialNumber"), iFlags, strCert, result,
                   [](const Certificate& c) -> Result<std::string> { return c.serialHex(); });
  }
  HRESULT CAPICertGetIssuer(BSTR strCert, std::int32_t iFlags, BSTR* result) override {
    return inspect(flagsOf("CAPICertGetIssuer"), iFlags, strCert, result,
                   [&](const Certificate& c) -> Result<std::string> {
                     return nameOf(iFlags, c.issuer(),
                                   c.issuerAttribute(GNUTLS_OID_X520_COMMON_NAME));
                   });
  }
  HRESULT CAPICertGetSubject(BSTR strCert, std::int32_t iFlags, BSTR* result) override {
    return inspect(flagsOf("CAPICertGetSubject"), iFlags, strCert, result,
                   [&](const Certificate& c) -> Result<std::string> {
                     return nameOf(iFlags, c.subject(),
                                   c.subjectAttribute(GNUTLS_OID_X520_COMMON_NAME));
                   });
  }
  HRESULT GPKI_GetTailOfCitizenID(BSTR strCert, std::int32_t iFlags, BSTR* result) override {
    return inspect(flagsOf("GPKI_GetTailOfCitizenID"), iFlags, strCert, result,
                   [&](const Certificate& c) -> Result<std::string> {
                     // The flag is the number of trailing characters, with 0 meaning 4: a value
                     // "1234567890123" with flag 0 gives "0123", and with flag 20 the whole value.
                     std::size_t length = iFlags == 0 ? 4 : static_cast<std::size_t>(iFlags);
                     std::string id = c.subjectAttribute("2.5.4.5");
                     if (id.empty()) return kErrNotPresent;
                     // A value no longer than length is answered whole instead of being cut.
                     return id.size() <= length ? id : id.substr(id.size() - length);
                   });
  }
  HRESULT GPKI_GetCertType(BSTR strCert, std::int32_t iFlags, std::int32_t* result) override {
    return run(flagsOf("GPKI_GetCertType"), iFlags, [&]() -> ErrorCode {
      Result<Certificate> certificate = Certificate::fromText(text(strCert));
      if (!certificate.ok()) return certificate.error;
      // Unlike the other inspection methods the answer is a number, so this one parses the
      // certificate itself instead of going through inspect.
      return out_.number(result, certificateType(certificate.value));
    });
  }
  HRESULT GPKI_GetOrganizationID(BSTR strCert, std::int32_t iFlags, BSTR* result) override {
    return inspect(flagsOf("GPKI_GetOrganizationID"), iFlags, strCert, result,
                   [](const Certificate& c) -> Result<std::string> {
                     std::string id = c.subjectAttribute("2.5.4.97");
                     // Falls back to the organizational unit name only when the first attribute is
                     // absent or empty.
                     if (id.empty())
                       id = c.subjectAttribute(GNUTLS_OID_X520_ORGANIZATIONAL_UNIT_NAME);
                     if (id.empty()) return kErrNotPresent;
                     return id;
                   });
  }
  HRESULT GPKI_GetCardHolderRank(BSTR strCert, std::int32_t iFlags, BSTR* result) override {
    return inspect(flagsOf("GPKI_GetCardHolderRank"), iFlags, strCert, result,
                   [](const Certificate& c) -> Result<std::string> {
                     std::string rank = c.subjectAttribute(GNUTLS_OID_X520_TITLE);
                     if (rank.empty()) return kErrNotPresent;
                     return rank;
                   });
  }
  HRESULT GPKI_GetCertTypeOID(BSTR strCert, std::int32_t iFlags, BSTR* result) override {
    return inspect(flagsOf("GPKI_GetCertTypeOID"), iFlags, strCert, result,
                   [&](const Certificate& c) { return policyAt(c, iFlags, 0); });
  }
  HRESULT GPKI_GetEntityOID(BSTR cert, std::int32_t iFlags, BSTR* result) override {
    return inspect(flagsOf("GPKI_GetEntityOID"), iFlags, cert, result,
                   [&](const Certificate& c) { return policyAt(c, iFlags, 1); });
  }
  HRESULT CAPICertGetPublicKey(BSTR strCert, std::int32_t iFlags, BSTR* result) override {
    return inspect(flagsOf("CAPICertGetPublicKey"), iFlags, strCert, result,
                   [&](const Certificate& c) -> Result<std::string> {
                     // An empty DER means the public key could not be read, reported as
                     // kErrNotCertificate.
                     std::string spki = c.publicKeyDer();
                     if (spki.empty()) return kErrNotCertificate;
                     if ((iFlags & kFlagAlternate) == 0) return base64Encode(spki);
                     // The alternate form wraps the same Base64 as PEM, 64 characters per line,
                     // each line ending in a newline: a 300-character body gives five lines, the
                     // last of 44.
                     std::string pem = "-----BEGIN PUBLIC KEY-----\n";
                     std::string body = base64Encode(spki);
                     for (std::size_t i = 0; i < body.size(); i += 64)
                       pem += body.substr(i, 64) + "\n";
                     return pem + "-----END PUBLIC KEY-----\n";
                   });
  }
  HRESULT CAPICertGetNotBefore(BSTR strCert, std::int32_t iFlags, BSTR* result) override {
    return inspect(flagsOf("CAPICertGetNotBefore"), iFlags, strCert, result,
                   [&](const Certificate& c) { return timeOf(iFlags, c.notBefore()); });
  }
  HRESULT CAPICertGetNotAfter(BSTR strCert, std::int32_t iFlags, BSTR* result) override {
    return inspect(flagsOf("CAPICertGetNotAfter"), iFlags, strCert, result,
                   [&](const Certificate& c) { return timeOf(iFlags, c.notAfter()); });
  }
  HRESULT CAPICertGetVersion(BSTR strCert, std::int32_t iFlags, BSTR* result) override {
    return inspect(flagsOf("CAPICertGetVersion"), iFlags, strCert, result,
                   [](const Certificate& c) -> Result<std::string> {
                     // A version of 0 or below is read as a certificate that did not parse.
                     if (c.version() <= 0) return kErrNotCertificate;
                     return std::to_string(c.version());
                   });
  }
  HRESULT CryptCertGetSignatureAlgorithm(BSTR strCert, std::int32_t iFlags, BSTR* result) override {
    return inspect(flagsOf("CryptCertGetSignatureAlgorithm"), iFlags, strCert, result,
                   [&](const Certificate& c) -> Result<std::string> {
                     // Bit 0x1 set answers the dotted OID; clear answers the GnuTLS name.
                     return (iFlags & kFlagAlternate) ? c.signatureAlgorithmOid()
                                                      : c.signatureAlgorithmName();
                   });
  }
  HRESULT CryptCertGetExtension(BSTR strCert, std::int32_t iFlags, BSTR* result) override {
    return inspect(flagsOf("CryptCertGetExtension"), iFlags, strCert, result,
                   [](const Certificate& c) -> Result<std::string> {
                     std::vector<std::string> entries;
                     for (const Certificate::Extension& extension : c.extensions()) {
                       // Each extension becomes its OID, 1 or 0 for critical, and the Base64
                       // value, comma-separated; entries are then joined with ';'.
                       entries.push_back(extension.oid + "," + (extension.critical ? "1" : "0") +
                                         "," + base64Encode(extension.value));
                     }
                     if (entries.empty()) return kErrNotPresent;
                     return joined(entries, ";");
                   });
  }
  HRESULT GPKI_CertGetSubjectDirectoryAttrs(BSTR strCert, BSTR strOID, std::int32_t iFlags,
                                            BSTR* result) override {
    return inspect(flagsOf("GPKI_CertGetSubjectDirectoryAttrs"), iFlags, strCert, result,
                   [&](const Certificate& c) -> Result<std::string> {
                     // A failure reading the attributes is passed on as is.
                     auto attributes = c.subjectDirectoryAttributes();
                     if (!attributes.ok()) return attributes.error;
                     std::string wanted = text(strOID);
                     std::vector<std::string> entries;
                     for (const Certificate::Attribute& attribute : attributes.value) {
                       // An empty strOID lists every attribute as oid=v1,v2 joined by ';'; a given
                       // OID answers only the first matching attribute's values joined by ','. An
                       // unmatched OID leaves entries empty and ends as kErrNotPresent.
                       if (wanted.empty()) {
                         entries.push_back(attribute.oid + "=" + joined(attribute.values, ","));
                       } else if (attribute.oid == wanted) {
                         return joined(attribute.values, ",");
                       }
                     }
                     if (entries.empty()) return kErrNotPresent;
                     return joined(entries, ";");
                   });
  }
  HRESULT CryptSignatureGetAlgorithm(BSTR strSignature, std::int32_t iFlags, std::int32_t index,
                                     BSTR* result) override {
    return run(flagsOf("CryptSignatureGetAlgorithm"), iFlags, [&]() -> ErrorCode {
      // An empty signature is a missing parameter; a negative index is refused before the unsigned
      // cast could turn it into a huge one.
      if (bstrLength(strSignature) == 0) return kErrMissingParameter;
      if (index < 0) return kErrNoSignature;
      auto algorithm = cmsSignatureAlgorithm(text(strSignature), static_cast<unsigned>(index));
      if (!algorithm.ok()) return algorithm.error;
      return out_.text(result,
                       (iFlags & kFlagAlternate) ? algorithm.value.oid : algorithm.value.name);
    });
  }

  // ---- tokens ----
  HRESULT GPKI_GetSlotCount(std::int32_t* result) override {
    return run([&]() -> ErrorCode {
      // Without PKCS#11 ready, no count is given at all rather than 0.
      if (!pkcs11Ready()) return kErrToken;
      // Counts the tokens present now, not the reader slots.
      return out_.number(result, static_cast<std::int32_t>(presentTokens().size()));
    });
  }

  HRESULT GPKI_SetReaderSlot(std::int32_t iFlags, std::int32_t slot,
                             std::int32_t* result) override {
    return run(flagsOf("GPKI_SetReaderSlot"), iFlags, [&]() -> ErrorCode {
      // The page gets back the slot selectSlot reports as chosen.
      Result<std::int32_t> chosen = token_.selectSlot(slot);
      if (!chosen.ok()) return chosen.error;
      return out_.number(result, chosen.value);
    });
  }

  HRESULT GPKI_DetectCard(std::int32_t iFlags, std::int32_t* result) override {
    return run(flagsOf("GPKI_DetectCard"), iFlags, [&]() -> ErrorCode {
      // The bit restricts the check to the current token; flag 0 looks at all tokens.
      TokenScope scope = (iFlags & kFlagCurrentOnly) ? TokenScope::kCurrent : TokenScope::kAll;
      return out_.number(result, token_.present(scope) ? 1 : 0);
    });
  }

  HRESULT GPKI_GetSerialNumber(BSTR* result) override {
    return run([&]() -> ErrorCode {
      Result<Token> token = token_.currentToken();
      if (!token.ok()) return token.error;
      // A token without a serial answers kErrNotPresent rather than an empty text.
      if (token.value.serial.empty()) return kErrNotPresent;
      return out_.text(result, token.value.serial);
    });
  }

  HRESULT GPKI_EnumCerts(std::int32_t iFlags, VARIANT* result) override {
    return run(flagsOf("GPKI_EnumCerts"), iFlags, [&]() -> ErrorCode {
      // Checked before the token is read, so no token work is done when the array cannot be handed
      // back.
      if (result == nullptr) return kErrMissingParameter;
      Result<std::vector<std::string>> certificates = token_.certificateTexts(tokensOf(iFlags));
      if (!certificates.ok()) return certificates.error;
      return out_.textArray(result, certificates.value);
    });
  }

  HRESULT GPKI_EnumCertsToString(std::int32_t iFlags, BSTR* result) override {
    return run(flagsOf("GPKI_EnumCertsToString"), iFlags, [&]() -> ErrorCode {
      Result<std::vector<std::string>> certificates = token_.certificateTexts(tokensOf(iFlags));
      if (!certificates.ok()) return certificates.error;
      std::string out;
      // Every certificate text is followed by ';', the last one too, so n certificates give n
      // separators and none gives an empty string.
      for (const std::string& certificate : certificates.value) out += certificate + ";";
      return out_.text(result, out);
    });
  }

  HRESULT GPKI_GetAttributeCert(BSTR strReader, BSTR strPIN, std::int32_t iFlags,
                                BSTR* result) override {
    return run(flagsOf("GPKI_GetAttributeCert"), iFlags, [&]() -> ErrorCode {
      Secret pin = secretText(strPIN);
      Result<Token> token = token_.tokenNamed(text(strReader));
      if (!token.ok()) return token.error;
      // An empty PIN skips logging in, and the attribute certificates are read without a login.
      if (!pin.empty()) {
        if (ErrorCode error = token_.logIn(token.value, pin.get()); error != kOk) return error;
      }
      auto certificates = attributeCertificates(token.value.url);
      if (!certificates.ok()) return certificates.error;
      // kFlagCount keeps iFlags non-negative, so the size_t cast is a plain index into the list.
      if (static_cast<std::size_t>(iFlags) >= certificates.value.size()) return kErrNotPresent;
      return out_.text(result, base64Encode(certificates.value[iFlags]));
    });
  }

  HRESULT GPKI_GetCachedCert(BSTR* result) override {
    return run([&]() -> ErrorCode {
      // Answers whatever certificate the token binding last kept; nothing kept gives
      // kErrNotPresent.
      if (token_.lastCertificate().empty()) return kErrNotPresent;
      return out_.text(result, token_.lastCertificate());
    });
  }

  // ---- PIN ----
  HRESULT GPKI_VerifyPIN(BSTR bPIN, std::int32_t iFlags, std::int32_t* result) override {
    return run(flagsOf("GPKI_VerifyPIN"), iFlags, [&]() -> ErrorCode {
      Secret pin = secretText(bPIN);
      // An empty PIN is refused here, whereas the Init methods with kPinOrEarlierLogin may use an
      // earlier login instead.
      if (pin.empty()) return kErrPinEmpty;
      Result<Token> token = token_.currentToken();
      if (!token.ok()) return token.error;
      if (ErrorCode error = token_.logIn(token.value, pin.get()); error != kOk) return error;
      // The login's outcome is the answer; success writes 0.
      return out_.number(result, 0);
    });
  }

  HRESULT GPKI_GetErrorPINCount(std::int32_t* result) override {
    return run([&]() -> ErrorCode {
      // The count comes from the token binding; its error, if any, is passed on.
      Result<int> count = token_.wrongPins();
      if (!count.ok()) return count.error;
      return out_.number(result, count.value);
    });
  }

  // ---- signing ----
  HRESULT GPKI_SignDataInit(BSTR sOptPIN, std::int32_t lFlags, std::int32_t* result) override {
    // The three Init methods differ only in PinUse: SignDataInit and SignInit accept an earlier
    // login in place of a PIN, SignInitLogin requires one.
    return begin(flagsOf("GPKI_SignDataInit"), lFlags, sOptPIN, PinUse::kPinOrEarlierLogin, result);
  }
  HRESULT GPKI_SignInit(BSTR sOptPIN, std::int32_t lFlags, std::int32_t* result) override {
    return begin(flagsOf("GPKI_SignInit"), lFlags, sOptPIN, PinUse::kPinOrEarlierLogin, result);
  }
  HRESULT GPKI_SignInitLogin(BSTR sOptPIN, std::int32_t lFlags, std::int32_t* result) override {
    return begin(flagsOf("GPKI_SignInitLogin"), lFlags, sOptPIN, PinUse::kPinRequired, result);
  }
  HRESULT GPKI_SignDataFinal(std::int32_t lFlags, std::int32_t* result) override {
    // Both Final methods log the token out, ending the login an Init call left.
    return end(flagsOf("GPKI_SignDataFinal"), lFlags, result);
  }
  HRESULT GPKI_SignFinal(std::int32_t lFlags, std::int32_t* result) override {
    return end(flagsOf("GPKI_SignFinal"), lFlags, result);
  }

  HRESULT GPKI_SignData(BSTR sOptPIN, BSTR sData, BSTR signcodepage, std::int32_t iFlags,
                        std::int32_t iHashFlag, BSTR* result) override {
    return run(flagsOf("GPKI_SignData"), iFlags, [&]() -> ErrorCode {
      Secret pin = secretText(sOptPIN);
      // GPKI_SignData passes its PIN; GPKI_SignDataUpdate below passes no PIN at all rather than
      // an empty one.
      return signCms(&pin, sData, signcodepage, iFlags, iHashFlag, result);
    });
  }
  HRESULT GPKI_SignDataUpdate(BSTR sData, BSTR signcodepage, std::int32_t iFlags,
                              std::int32_t iHashFlag, BSTR* result) override {
    return run(flagsOf("GPKI_SignDataUpdate"), iFlags, [&]() -> ErrorCode {
      return signCms(nullptr, sData, signcodepage, iFlags, iHashFlag, result);
    });
  }
  HRESULT GPKI_PureSign(BSTR sOptPIN, BSTR sData, BSTR signcodepage, std::int32_t iFlags,
                        std::int32_t iHashFlag, BSTR* result) override {
    return run(flagsOf("GPKI_PureSign"), iFlags, [&]() -> ErrorCode {
      Secret pin = secretText(sOptPIN);
      auto digest = hashOf(iHashFlag);
      // The hash flag is checked before the data is read or converted.
      if (!digest) return kErrBadFlag;
      Result<Secret> data = dataBytes(sData, dataFormOf(iFlags), signcodepage, codePage_);
      if (!data.ok()) return data.error;
      // withKey hands a signature-type key from the token to the callback, with the PIN given; the
      // raw signature is answered in Base64.
      Result<std::string> signature = token_.withKey(&pin, kTypeSignature, {}, [&](KeyChoice& key) {
        return rawSign(key.key.get(), data.value.get(), *digest);
      });
      if (!signature.ok()) return signature.error;
      return out_.text(result, base64Encode(signature.value));
    });
  }

  // ---- encryption ----
  HRESULT GPKI_EncryptByCert(BSTR strCert, BSTR strData, std::int32_t iFlags,
                             BSTR* result) override {
    // The two encryptions share one body and differ only in the cipher function: a CMS
    // EnvelopedData here, raw RSA PKCS#1 v1.5 below.
    return encrypt(flagsOf("GPKI_EncryptByCert"), strCert, strData, iFlags, result, &cmsEnvelope);
  }
  HRESULT GPKI_RSAEncryptByCert(BSTR strCert, BSTR strData, std::int32_t iFlags,
                                BSTR* result) override {
    return encrypt(flagsOf("GPKI_RSAEncryptByCert"), strCert, strData, iFlags, result, &rsaEncrypt);
  }

  HRESULT GPKI_Decrypt(BSTR strCipher, std::int32_t iFlags, std::int32_t iKeyUsage,
                       BSTR* result) override {
    return run(flagsOf("GPKI_Decrypt"), iFlags, [&]() -> ErrorCode {
      // Passes no PIN; GPKI_DecryptEx is the variant that passes one. The plaintext is written as
      // Base64 or code-page text according to bit 0x2.
      Result<Secret> plain = cmsOpenWithToken(token_, nullptr, text(strCipher), iKeyUsage);
      if (!plain.ok()) return plain.error;
      return out_.plain(result, plain.value, dataFormOf(iFlags), codePage_);
    });
  }
  HRESULT GPKI_DecryptEx(BSTR sOptPIN, BSTR strCipher, std::int32_t iFlags, std::int32_t iKeyUsage,
                         BSTR* result) override {
    return run(flagsOf("GPKI_DecryptEx"), iFlags, [&]() -> ErrorCode {
      Secret pin = secretText(sOptPIN);
      Result<Secret> plain = cmsOpenWithToken(token_, &pin, text(strCipher), iKeyUsage);
      if (!plain.ok()) return plain.error;
      return out_.plain(result, plain.value, dataFormOf(iFlags), codePage_);
    });
  }
  HRESULT GPKI_Decrypt2File(BSTR strCipher, BSTR strOutFilePath, std::int32_t iFlags,
                            std::int32_t iKeyUsage, std::int32_t* result) override {
    return run(flagsOf("GPKI_Decrypt2File"), iFlags, [&]() -> ErrorCode {
      // result is checked before decrypting, so nothing is opened when the byte count cannot be
      // returned.
      if (result == nullptr) return kErrMissingParameter;
      std::string path = text(strOutFilePath);
      if (path.empty()) return kErrMissingParameter;
      Result<Secret> plain = cmsOpenWithToken(token_, nullptr, text(strCipher), iKeyUsage);
      if (!plain.ok()) return plain.error;
      // The byte count is answered as int32, so a plaintext above 0x7FFFFFFF bytes is refused
      // before the file is written.
      if (plain.value.get().size() > 0x7FFFFFFF) return kErrTooLarge;
      if (ErrorCode error = createPageFile(path, plain.value.get()); error != kOk) return error;
      return out_.number(result, static_cast<std::int32_t>(plain.value.get().size()));
    });
  }
  HRESULT GPKI_RSADecrypt(BSTR strCipher, BSTR strPinCode, std::int32_t iFlags,
                          BSTR* result) override {
    return run(flagsOf("GPKI_RSADecrypt"), iFlags, [&]() -> ErrorCode {
      Secret pin = secretText(strPinCode);
      // The PIN is taken first; the cipher must then be non-empty Base64 of the RSA block.
      if (bstrLength(strCipher) == 0) return kErrMissingParameter;
      Result<std::string> cipher = base64Decode(text(strCipher));
      if (!cipher.ok()) return cipher.error;
      Result<Secret> plain =
          token_.withKey(&pin, kTypeEncryption, {}, [&](KeyChoice& key) -> Result<Secret> {
            // Only RSA keys can undo PKCS#1 encryption; any other key type on the token ends as
            // kErrKeyType.
            if (key.certificate.certificate.keyAlgorithm() != GNUTLS_PK_RSA) return kErrKeyType;
            return token_.decryptPkcs1(key.certificate, cipher.value);
          });
      if (!plain.ok()) return plain.error;
      return out_.plain(result, plain.value, dataFormOf(iFlags), codePage_);
    });
  }
  // ---- XML ----
  HRESULT SetXMLReferenceDirs(BSTR bstrMultiRefDir) override {
    return run([&]() -> ErrorCode {
      std::vector<std::string> dirs;
      std::string list = text(bstrMultiRefDir);
      // Splits on ';', trims spaces and skips empty pieces; looping while start <= size visits the
      // last piece, or an empty list, once. " a ; ;b" gives {"a", "b"}.
      for (std::size_t start = 0; start <= list.size();) {
        std::size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        std::string dir = list.substr(start, end - start);
        dir.erase(0, dir.find_first_not_of(' '));
        dir.erase(dir.find_last_not_of(' ') + 1);
        if (!dir.empty()) {
          // Each folder is checked before any is kept; one bad folder returns early and leaves the
          // previous list in place.
          if (ErrorCode error = checkPageFolder(dir); error != kOk) return error;
          dirs.push_back(dir);
        }
        start = end + 1;
      }
      // Replaces the whole list; an empty parameter clears it.
      referenceDirs_ = std::move(dirs);
      return kOk;
    });
  }

  HRESULT GPKI_XMLSignTemplate(BSTR bstrPIN, BSTR bstrXML, BSTR bstrSignId, std::int32_t iFlags,
                               BSTR* result) override {
    // Every XML method is one xmlRule lookup plus xmlToText or xmlToFile; the rule decides source,
    // digests and signing.
    return xmlToText(xmlRule("GPKI_XMLSignTemplate"), iFlags, bstrXML, bstrSignId, &bstrPIN,
                     result);
  }
  HRESULT GPKI_XMLSignTemplateFile(BSTR bstrPIN, BSTR bstrXMLFilePath, BSTR bstrSignId,
                                   std::int32_t iFlags, BSTR* result) override {
    return xmlToText(xmlRule("GPKI_XMLSignTemplateFile"), iFlags, bstrXMLFilePath, bstrSignId,
                     &bstrPIN, result);
  }
  HRESULT GPKI_XMLCalcTemplateDigest(BSTR bstrXML, BSTR bstrSignId, BSTR* result) override {
    // No flag parameter and no PIN parameter: kNoFlags meets the rule's allowedFlags of 0, and
    // kNoPin passes no PIN down.
    return xmlToText(xmlRule("GPKI_XMLCalcTemplateDigest"), kNoFlags, bstrXML, bstrSignId, kNoPin,
                     result);
  }
  HRESULT GPKI_XMLCalcTemplateFileDigest(BSTR bstrXMLFilePath, BSTR bstrSignId,
                                         BSTR* result) override {
    return xmlToText(xmlRule("GPKI_XMLCalcTemplateFileDigest"), kNoFlags, bstrXMLFilePath,
                     bstrSignId, kNoPin, result);
  }
  HRESULT GPKI_XMLSignTemplateDigest(BSTR bstrPIN, BSTR bstrXML, BSTR bstrSignId,
                                     std::int32_t iFlags, BSTR* result) override {
    return xmlToText(xmlRule("GPKI_XMLSignTemplateDigest"), iFlags, bstrXML, bstrSignId, &bstrPIN,
                     result);
  }
  HRESULT GPKI_XMLSignTemplateFileUpdate(BSTR bstrXMLFilePath, BSTR bstrSignId, std::int32_t iFlags,
                                         BSTR* result) override {
    return xmlToText(xmlRule("GPKI_XMLSignTemplateFileUpdate"), iFlags, bstrXMLFilePath, bstrSignId,
                     kNoPin, result);
  }
  HRESULT GPKI_XMLSignTemplateDigestUpdate(BSTR bstrXML, BSTR bstrSignId, std::int32_t iFlags,
                                           BSTR* result) override {
    return xmlToText(xmlRule("GPKI_XMLSignTemplateDigestUpdate"), iFlags, bstrXML, bstrSignId,
                     kNoPin, result);
  }
  HRESULT GPKI_XMLSignTemplateUpdate(BSTR bstrXML, BSTR bstrSignId, std::int32_t iFlags,
                                     BSTR* result) override {
    return xmlToText(xmlRule("GPKI_XMLSignTemplateUpdate"), iFlags, bstrXML, bstrSignId, kNoPin,
                     result);
  }
  HRESULT GPKI_XMLSignTemplateFile2File(BSTR bstrPIN, BSTR bstrInXMLFilePath,
                                        BSTR bstrOutXMLFilePath, BSTR bstrSignId,
                                        std::int32_t iFlags, std::int32_t* result) override {
    return xmlToFile(xmlRule("GPKI_XMLSignTemplateFile2File"), iFlags, bstrInXMLFilePath,
                     bstrOutXMLFilePath, bstrSignId, &bstrPIN, result);
  }
  HRESULT GPKI_XMLSignTemplateDigest2File(BSTR bstrPIN, BSTR bstrXML, BSTR bstrOutXMLFilePath,
                                          BSTR bstrSignId, std::int32_t iFlags,
                                          std::int32_t* result) override {
    return xmlToFile(xmlRule("GPKI_XMLSignTemplateDigest2File"), iFlags, bstrXML,
                     bstrOutXMLFilePath, bstrSignId, &bstrPIN, result);
  }

 private:
  // Private so the object can only be destroyed through Release.
  ~Crypt() = default;

  // Runs one method body after the flag check of the method's rule.
  template <class Body>
  HRESULT run(std::int32_t allowed, std::int32_t flags, Body&& body) noexcept {
    return run([&]() -> ErrorCode {
      // The flag check runs inside run, so a refused flag also lands in lastError_ as kErrBadFlag.
      if (!flagsAllowed(allowed, flags)) return kErrBadFlag;
      return body();
    });
  }

  // Runs one method body: the last error is reset first and set to the body's answer; nothing
  // escapes the slot.
  template <class Body>
  HRESULT run(Body&& body) noexcept {
    // Reset first so that the last error always tells this call's outcome, never an earlier
    // call's.
    lastError_ = kOk;
    try {
      ErrorCode error = body();
      lastError_ = error;
      // kOk maps to S_OK; every other code goes through hresultOf.
      return error == kOk ? S_OK : hresultOf(error);
    } catch (const std::bad_alloc&) {
      lastError_ = kErrInternal;
      return E_OUTOFMEMORY;
    } catch (...) {
      lastError_ = kErrInternal;
      return E_FAIL;
    }
  }

  // The shared bodies of methods that differ only in their flag rule or a choice.
  template <class Reader>
  HRESULT inspect(std::int32_t allowed, std::int32_t flags, BSTR certificateText, BSTR* result,
                  Reader&& reader) {
    return run(allowed, flags, [&]() -> ErrorCode {
      // A certificate that does not parse ends the method before the reader runs.
      Result<Certificate> certificate = Certificate::fromText(text(certificateText));
      if (!certificate.ok()) return certificate.error;
      Result<std::string> value = reader(certificate.value);
      if (!value.ok()) return value.error;
      return out_.text(result, value.value);
    });
  }

  ErrorCode signCms(Secret* pin, BSTR data, BSTR codePage, std::int32_t flags,
                    std::int32_t hashFlag, BSTR* result) {
    // The hash flag is checked before the data is converted, so a bad flag fails without touching
    // the input.
    auto digest = hashOf(hashFlag);
    if (!digest) return kErrBadFlag;
    Result<Secret> bytes = dataBytes(data, dataFormOf(flags), codePage, codePage_);
    if (!bytes.ok()) return bytes.error;
    // Each bit is independent: flags 0x5 give a detached SignedData without the signer's
    // certificate but with the signing time.
    SignOptions options;
    options.digest = *digest;
    options.detached = (flags & kFlagDetached) != 0;
    options.includeCertificate = (flags & kFlagNoCertificate) == 0;
    options.includeTime = (flags & kFlagNoSigningTime) == 0;
    Result<std::string> signature = cmsSignWithToken(token_, pin, bytes.value.get(), options);
    if (!signature.ok()) return signature.error;
    return out_.text(result, base64Encode(signature.value));
  }

  HRESULT begin(std::int32_t allowed, std::int32_t flags, BSTR pinText, PinUse use,
                std::int32_t* result) {
    return run(allowed, flags, [&]() -> ErrorCode {
      Secret pin = secretText(pinText);
      // Only whether the login succeeded matters; the token itself is not kept here and the answer
      // is always 0.
      Result<Token> token = token_.loggedInToken(&pin, use);
      if (!token.ok()) return token.error;
      return out_.number(result, 0);
    });
  }

  HRESULT end(std::int32_t allowed, std::int32_t flags, std::int32_t* result) {
    return run(allowed, flags, [&]() -> ErrorCode {
      // Logs out with no check of an earlier login, so Final always answers 0.
      token_.logout();
      return out_.number(result, 0);
    });
  }

  HRESULT encrypt(std::int32_t allowed, BSTR certificateText, BSTR data, std::int32_t flags,
                  BSTR* result,
                  Result<std::string> (*method)(const Certificate&, std::string_view)) {
    return run(allowed, flags, [&]() -> ErrorCode {
      Result<Certificate> certificate = Certificate::fromText(text(certificateText));
      if (!certificate.ok()) return certificate.error;
      // No per-call code page exists here, so nullptr is passed and codePage_ is what is passed
      // for the text form.
      Result<Secret> bytes = dataBytes(data, dataFormOf(flags), nullptr, codePage_);
      if (!bytes.ok()) return bytes.error;
      Result<std::string> cipher = method(certificate.value, bytes.value.get());
      if (!cipher.ok()) return cipher.error;
      return out_.text(result, base64Encode(cipher.value));
    });
  }

  // pin: the PIN parameter, or kNoPin for the methods that have none.
  HRESULT xmlToText(const XmlRule& rule, std::int32_t flags, BSTR xml, BSTR signId, const BSTR* pin,
                    BSTR* result) {
    return run(rule.allowedFlags, flags, [&]() -> ErrorCode {
      // Methods without a PIN parameter pass nullptr down, which differs from passing an empty
      // PIN.
      Secret pinText = pin != kNoPin ? secretText(*pin) : Secret();
      Result<std::string> out =
          xmlRunTask(xmlTask(rule, xml, signId, XmlEncoding::kUtf8), referenceDirs_, token_,
                     pin != kNoPin ? &pinText : nullptr);
      if (!out.ok()) return out.error;
      return out_.text(result, out.value);
    });
  }

  HRESULT xmlToFile(const XmlRule& rule, std::int32_t flags, BSTR xml, BSTR outPath, BSTR signId,
                    const BSTR* pin, std::int32_t* result) {
    return run(rule.allowedFlags, flags, [&]() -> ErrorCode {
      // pin is dereferenced without a kNoPin test; both callers of xmlToFile pass their PIN
      // parameter.
      Secret pinText = secretText(*pin);
      // result and the path are checked before the XML work, so nothing is signed when the answer
      // cannot be given.
      if (result == nullptr) return kErrMissingParameter;
      std::string path = text(outPath);
      if (path.empty()) return kErrMissingParameter;
      Result<std::string> out = xmlRunTask(xmlTask(rule, xml, signId, XmlEncoding::kDocument),
                                           referenceDirs_, token_, &pinText);
      if (!out.ok()) return out.error;
      if (ErrorCode error = createPageFile(path, out.value); error != kOk) return error;
      // The answer is the number of bytes written to the file.
      return out_.number(result, static_cast<std::int32_t>(out.value.size()));
    });
  }

  Output out_;
  // Starts at 1 for the creator; componentCreateInstance drops that reference after
  // QueryInterface.
  std::atomic<ULONG> references_{1};
  // An ErrorCode value, not an HRESULT; get_lastError answers it unchanged.
  std::int32_t lastError_ = kOk;
  // The code page used when a method's own code page parameter does not pick one; SetCodePage
  // changes it.
  int codePage_ = kUtf8CodePage;
  TokenBinding token_;
  // Set only by SetXMLReferenceDirs and handed to every XML task.
  std::vector<std::string> referenceDirs_;
  // Keyed by (dlgID, IDS); a repeated pair replaces the earlier text.
  std::map<std::pair<std::int32_t, std::int32_t>, std::string> dialogStrings_;
};

}  // namespace

}  // namespace qm::component

// The factory entry point: it checks the pointers and the class id, creates a Crypt, and queries
// it for the requested interface.
extern "C" __attribute__((visibility("default"))) qm::com::HRESULT componentCreateInstance(
    const qm::com::ComponentRuntimeApi* runtime, const qm::com::Guid* classId,
    const qm::com::Guid* interfaceId, void** object) {
  using namespace qm::com;
  // object is cleared before any other check, so every failure below leaves the caller with
  // nullptr.
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (runtime == nullptr || classId == nullptr || interfaceId == nullptr) return E_POINTER;
  if (*classId != qm::component::kZdgpkiCryptClassId) return CLASS_E_CLASSNOTAVAILABLE;
  try {
    auto* crypt = new qm::component::Crypt(runtime);
    // On success QueryInterface adds a reference; Release then drops the initial one, so the
    // caller holds the only reference, and on failure the object is destroyed here.
    HRESULT result = crypt->QueryInterface(*interfaceId, object);
    crypt->Release();
    return result;
  } catch (...) {
    // Any exception from new or the constructor becomes E_OUTOFMEMORY.
    return E_OUTOFMEMORY;
  }
}
