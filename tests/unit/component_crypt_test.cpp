// The crypto component against a software token: enumeration and inspection, PIN handling,
// CMS and raw signatures checked with GnuTLS, encryption round trips, XML signatures checked
// with xmlsec1, and bad input.
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/pkcs7.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../fixtures/component_token/token_fixture.h"
#include "platform/child_process.h"
#include "util/tool.h"

namespace qm::test {
namespace {

using com::BSTR;
using com::HRESULT;

// The token environment is registered globally, so gToken is built once before any test runs. Each
// fixture's SetUp asserts that it is ready.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TokenEnvironment);

// Error values of docs/component.md.
constexpr int kMissingParameter = 1001, kBadFlag = 1002, kNotBase64 = 1003, kNotCertificate = 1004,
              kTooLarge = 1005, kCodePage = 1006, kConversion = 1007, kNotPresent = 1008,
              kBadData = 1009, kSlotRange = 2003, kPinEmpty = 3001, kPinIncorrect = 3002,
              kNotLoggedIn = 3006, kDecrypt = 4003, kXmlParse = 5001, kXmlNoSignature = 5002,
              kXmlNoDigest = 5005, kFileExists = 5008, kXmlEntity = 5009;

// Failures carry the error value in the low 16 bits of the HRESULT.
HRESULT hresultOf(int error) {
  // A failure sets the high error bits and puts the error value in the low 16 bits. For example,
  // 3002 (0xBBA) becomes 0x80040BBA, which is negative as a signed HRESULT, so com::failed is true
  // for it.
  return static_cast<HRESULT>(0x80040000u | static_cast<unsigned>(error));
}

std::string decodeBase64(const std::string& text) {
  return tool::base64Decode(text);
}

// Wildcard match: '*' any run of characters, '#' one digit, anything else itself.
bool matches(std::string_view text, std::string_view pattern) {
  // An empty pattern matches only empty text. A '*' tries every split of the text, from consuming
  // nothing up to consuming all of it, so "*" alone matches any text, including "".
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (matches(text.substr(skip), pattern.substr(1))) return true;
    }
    return false;
  }
  // The text ran out while the pattern still holds a character that needs one. For example, "0#"
  // against "0" fails here at the '#'.
  if (text.empty()) return false;
  // '#' accepts one ASCII digit. For example, matches("02", "0#") compares '0' with '0', then '2'
  // against '#', and then reaches two empty strings.
  bool same = pattern[0] == '#' ? (text[0] >= '0' && text[0] <= '9') : text[0] == pattern[0];
  return same && matches(text.substr(1), pattern.substr(1));
}

// Runs a shell command in the token folder; its exit status and what it wrote (stdout, stderr).
struct ToolRun {
  int status = -1;
  std::string output;
};
// The static counter gives each run its own log, tool-1.txt, tool-2.txt and so on, so a failing
// run's output is never overwritten by a later one.
ToolRun runTool(const std::string& command) {
  static int runs = 0;
  std::string log = gToken->path() + "/tool-" + std::to_string(++runs) + ".txt";
  // The command runs after a cd into the token folder. Relative names such as dn.key, plain.txt
  // and env.der are therefore read and written there.
  auto process = platform::ChildProcess::start(
      "/bin/sh", {"-c", "cd '" + gToken->path() + "' && " + command}, {}, log);
  ToolRun run;
  // If the process cannot start, the result keeps status -1 and empty output. The callers' status
  // assertions then fail and show that empty output.
  if (!process) return run;
  // When the wait yields no status, status becomes -1 and can never pass a status == 0 check.
  run.status = process->wait(60000).value_or(-1);
  std::ifstream in(log, std::ios::binary);
  // The log is read only after the wait, so it holds everything the command wrote to stdout and
  // stderr.
  run.output.assign(std::istreambuf_iterator<char>(in), {});
  return run;
}

// The file is written in binary mode so DER and other non-text bytes reach the file unchanged.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The datum points into the string's own buffer and copies nothing, so the string must outlive
// every GnuTLS call that uses it.
gnutls_datum_t datum(const std::string& bytes) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
          static_cast<unsigned>(bytes.size())};
}

class ComponentTest : public ::testing::Test {
 protected:
  // crypt_ is built with each fixture instance, so every test gets its own component. The token
  // and its process-wide login are shared across tests.
  void SetUp() override {
    ASSERT_TRUE(gToken != nullptr && gToken->ready()) << "software token not made";
    ASSERT_NE(crypt_.get(), nullptr) << "component not created";
  }

  // Runs a text method; the text, or nullopt with the last error in lastError_.
  std::optional<std::string> textOf(const std::function<HRESULT(BSTR*)>& call) {
    // The BSTR starts as null, so a method that fails without touching it still passes the check
    // below.
    BSTR out = nullptr;
    HRESULT result = call(&out);
    // The last error is read at once, before any other call on the component can replace it. Tests
    // then check lastError_ after a nullopt.
    lastError_ = crypt_.lastError();
    if (com::failed(result)) {
      EXPECT_EQ(out, nullptr) << "a failed call handed out a text";
      // The low 16 bits of a failed HRESULT must equal the reported error. For example, 0x80040BBA
      // & 0xFFFF is 3002.
      EXPECT_EQ(result & 0xFFFF, lastError_) << "HRESULT and last error disagree";
      return std::nullopt;
    }
    // A success must leave the last error at 0. take then hands the BSTR's text to the caller as a
    // std::string.
    EXPECT_EQ(lastError_, 0);
    return take(out);
  }
  std::optional<std::int32_t> intOf(const std::function<HRESULT(std::int32_t*)>& call) {
    // The -12345 sentinel is left as is if a method succeeds without writing its number. That
    // value then shows up in a failed comparison.
    std::int32_t out = -12345;
    HRESULT result = call(&out);
    lastError_ = crypt_.lastError();
    // Unlike textOf, no consistency check is made here. Callers compare the optional directly, and
    // nullopt never equals a number.
    if (com::failed(result)) return std::nullopt;
    return out;
  }

  std::string firstCertificate() {
    auto list = textOf([&](BSTR* out) { return crypt_->GPKI_EnumCertsToString(0, out); });
    // An empty string means the listing failed or was empty. Callers that need a certificate
    // assert that it is non-empty.
    if (!list || list->empty()) return "";
    // The text is cut at the first ';'. For "A;B;" the result is "A"; for text with no ';', find
    // gives npos and the whole text is kept.
    return list->substr(0, list->find(';'));
  }

  std::optional<std::string> signData(const char* pin, const std::string& data,
                                      const char* codePage, int flags, int hash) {
    return textOf([&](BSTR* out) {
      return crypt_->GPKI_SignData(Text(pin), Text(data), Text(codePage), flags, hash, out);
    });
  }

  // Verifies a Base64 CMS against the demo CA; the embedded (or given) content must be `data`.
  void expectValidCms(const std::string& base64, const std::string& data, bool detached) {
    // Verifies the first signer's signature with only the demo CA trusted, so a signature from any
    // other key or chain fails.
    std::string der = decodeBase64(base64);
    gnutls_pkcs7_t pkcs7;
    ASSERT_GE(gnutls_pkcs7_init(&pkcs7), 0);
    gnutls_datum_t in = datum(der);
    // The text is decoded from Base64 first. A signature that is not Base64 DER fails the import,
    // and the assertion stops the check.
    ASSERT_GE(gnutls_pkcs7_import(pkcs7, &in, GNUTLS_X509_FMT_DER), 0);
    gnutls_x509_trust_list_t trust;
    gnutls_x509_trust_list_init(&trust, 0);
    // Greater than 0 means at least one certificate was loaded from the CA file. With none, every
    // verify would fail for an unrelated reason.
    ASSERT_GT(gnutls_x509_trust_list_add_trust_file(trust, gToken->caFile().c_str(), nullptr,
                                                    GNUTLS_X509_FMT_PEM, 0, 0),
              0);
    gnutls_datum_t content = datum(data);
    // A detached signature carries no content, so the bytes are given to GnuTLS. With nullptr,
    // GnuTLS checks against the content embedded in the CMS.
    EXPECT_EQ(gnutls_pkcs7_verify(pkcs7, trust, nullptr, 0, 0, detached ? &content : nullptr, 0),
              0);
    // For an attached signature, the embedded bytes must equal data exactly. This is how the
    // code-page cases show which bytes were really signed.
    if (!detached) {
      gnutls_datum_t embedded{};
      ASSERT_GE(gnutls_pkcs7_get_embedded_data(pkcs7, 0, &embedded), 0);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(embedded.data), embedded.size), data);
      gnutls_free(embedded.data);
    }
    // Passing 1 also frees the CA certificates held by the trust list.
    gnutls_x509_trust_list_deinit(trust, 1);
    gnutls_pkcs7_deinit(pkcs7);
  }

  // ComponentRef releases the component when the fixture ends. lastError() reads the component's
  // current last error directly.
  ComponentRef crypt_;
  // Only textOf and intOf update this, so it reflects the most recent call made through them.
  std::int32_t lastError_ = 0;
};

TEST_F(ComponentTest, EnumeratesTheTokenAndInspectsItsCertificate) {
  // intOf returns an optional. A failed call gives nullopt, which never equals 1.
  EXPECT_EQ(intOf([&](auto* out) { return crypt_->GPKI_GetSlotCount(out); }), 1);
  EXPECT_EQ(intOf([&](auto* out) { return crypt_->GPKI_DetectCard(0, out); }), 1);
  auto serial = textOf([&](BSTR* out) { return crypt_->GPKI_GetSerialNumber(out); });
  ASSERT_TRUE(serial);
  EXPECT_FALSE(serial->empty());

  // The VARIANT form must be a zero-based array holding one BSTR, matching the single certificate
  // of the text form.
  com::VARIANT list;
  com::variantInit(&list);
  ASSERT_EQ(crypt_->GPKI_EnumCerts(0, &list), com::S_OK);
  ASSERT_EQ(list.vt, com::VT_ARRAY | com::VT_VARIANT);
  // The token holds one certificate, so exactly one element is expected.
  ASSERT_EQ(list.parray->rgsabound[0].cElements, 1u);
  const auto* items = static_cast<const com::VARIANT*>(list.parray->pvData);
  ASSERT_EQ(items[0].vt, com::VT_BSTR);
  // A BSTR that cannot be converted gives "", which then differs from firstCertificate and fails
  // the comparison below.
  std::string certificate = com::bstrToUtf8(items[0].bstrVal).value_or("");
  com::variantClear(&list);
  EXPECT_EQ(firstCertificate(), certificate);
  // Flag 1 still yields the single certificate followed by ';', the same as flag 0.
  auto all = textOf([&](BSTR* out) { return crypt_->GPKI_EnumCertsToString(1, out); });
  EXPECT_EQ(all, certificate + ";");

  // All readers below share this one Text. The lambdas capture it by reference, so it must stay
  // alive through the loop.
  Text cert(certificate);
  using Reader = std::function<HRESULT(BSTR*)>;
  struct Case {
    const char* what;
    Reader read;
    std::string expected;  // a pattern: '*' any run of characters, '#' one digit
  };
  auto* c = crypt_.get();
  // For the citizen ID, the flag is a digit count: 0 gives the default four trailing digits
  // ("2345") and 6 gives six ("012345"). Flag 1 on subject, issuer and public key switches to the
  // CN-only or PEM form.
  const Case cases[] = {
      {"serial", [&](BSTR* o) { return c->CAPICertGetSerialNumber(cert, 0, o); }, "02"},
      {"subject", [&](BSTR* o) { return c->CAPICertGetSubject(cert, 0, o); },
       "*CN=Demo User*O=Quillmark Demo*"},
      {"subject CN", [&](BSTR* o) { return c->CAPICertGetSubject(cert, 1, o); }, "Demo User"},
      {"issuer CN", [&](BSTR* o) { return c->CAPICertGetIssuer(cert, 1, o); }, "Quillmark Demo CA"},
      {"citizen ID tail", [&](BSTR* o) { return c->GPKI_GetTailOfCitizenID(cert, 0, o); }, "2345"},
      {"citizen ID tail of 6", [&](BSTR* o) { return c->GPKI_GetTailOfCitizenID(cert, 6, o); },
       "012345"},
      {"organisation", [&](BSTR* o) { return c->GPKI_GetOrganizationID(cert, 0, o); },
       "ORG-00000001"},
      {"rank", [&](BSTR* o) { return c->GPKI_GetCardHolderRank(cert, 0, o); }, "Engineer"},
      {"type OID", [&](BSTR* o) { return c->GPKI_GetCertTypeOID(cert, 0, o); }, "2.999.1.1"},
      {"entity OID", [&](BSTR* o) { return c->GPKI_GetEntityOID(cert, 0, o); }, "2.999.2.1"},
      {"public key PEM", [&](BSTR* o) { return c->CAPICertGetPublicKey(cert, 1, o); },
       "-----BEGIN PUBLIC KEY-----\n*"},
      {"not before", [&](BSTR* o) { return c->CAPICertGetNotBefore(cert, 0, o); },
       "####-##-## ##:##:##"},
      {"not after (seconds)", [&](BSTR* o) { return c->CAPICertGetNotAfter(cert, 1, o); },
       "##########*"},
      {"version", [&](BSTR* o) { return c->CAPICertGetVersion(cert, 0, o); }, "3"},
      {"signature algorithm",
       [&](BSTR* o) { return c->CryptCertGetSignatureAlgorithm(cert, 0, o); }, "RSA-SHA256"},
      {"signature OID", [&](BSTR* o) { return c->CryptCertGetSignatureAlgorithm(cert, 1, o); },
       "1.2.840.113549.1.1.11"},
      {"extensions", [&](BSTR* o) { return c->CryptCertGetExtension(cert, 0, o); },
       "*2.5.29.15,1,A*"},
      {"date of birth",
       [&](BSTR* o) {
         // An empty OID lists every directory attribute as "oid=value". A given OID returns only
         // that attribute's value.
         return c->GPKI_CertGetSubjectDirectoryAttrs(cert, Text("1.3.6.1.5.5.7.9.1"), 0, o);
       },
       "19800101120000Z"},
      {"all directory attributes",
       [&](BSTR* o) { return c->GPKI_CertGetSubjectDirectoryAttrs(cert, Text(""), 0, o); },
       "1.3.6.1.5.5.7.9.1=19800101120000Z"},
  };
  // The first reader that fails stops the test, and the message names the reader and its error.
  for (const Case& check : cases) {
    auto value = textOf(check.read);
    ASSERT_TRUE(value) << check.what << ": error " << lastError_;
    EXPECT_TRUE(matches(*value, check.expected)) << check.what << ": " << *value;
  }
  // The certificate type is a number, not a text, so it goes through intOf.
  EXPECT_EQ(intOf([&](auto* out) { return c->GPKI_GetCertType(cert, 0, out); }), 3);

  // The public key is the certificate's own.
  auto spki = textOf([&](BSTR* o) { return c->CAPICertGetPublicKey(cert, 0, o); });
  // Flag 0 gives the key as Base64 DER, unlike the PEM text that flag 1 gives above. It must
  // import as a GnuTLS public key.
  ASSERT_TRUE(spki);
  gnutls_pubkey_t key;
  gnutls_pubkey_init(&key);
  std::string spkiDer = decodeBase64(*spki);
  gnutls_datum_t keyDer = datum(spkiDer);
  EXPECT_GE(gnutls_pubkey_import(key, &keyDer, GNUTLS_X509_FMT_DER), 0);
  gnutls_pubkey_deinit(key);

  // Fields the certificate does not carry.
  EXPECT_FALSE(textOf([&](BSTR* o) { return c->GPKI_GetEntityOID(cert, 1, o); }));
  // Index 0 names the entity OID above. Index 1 finds none and fails with kNotPresent instead of
  // returning an empty text.
  EXPECT_EQ(lastError_, kNotPresent);
  // An OID absent from the subject directory attributes fails with kNotPresent, unlike the empty
  // OID, which lists what is there.
  EXPECT_FALSE(textOf([&](BSTR* o) {
    return c->GPKI_CertGetSubjectDirectoryAttrs(cert, Text("1.3.6.1.5.5.7.9.3"), 0, o);
  }));
  EXPECT_EQ(lastError_, kNotPresent);
}

// Distinguished names as docs/component.md lists them: most recent RDN first, the listed short
// names, every other attribute as its OID with the hex of its DER value, RFC 4514 escapes.
TEST_F(ComponentTest, DistinguishedNamesUseTheDocumentedAttributeNames) {
  // The self-signed P-256 certificate is built so that its subject covers a comma, a multi-valued
  // RDN (CN+UID), emailAddress and organizationIdentifier, which has no short name in the list.
  // The certificate is valid for two days.
  ToolRun made = runTool(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout dn.key "
      "-out dn.pem -days 2 -subj '/C=XX/O=Org, Inc./organizationIdentifier=VATXX-12345/OU=Unit"
      "/title=Engineer/serialNumber=ID0012345/CN=Jane Doe+UID=jd/emailAddress=jane@example.org'");
  // If openssl fails, its combined output is shown instead of a confusing mismatch later.
  ASSERT_EQ(made.status, 0) << made.output;
  std::ifstream in(gToken->path() + "/dn.pem");
  Text cert(std::string(std::istreambuf_iterator<char>(in), {}));
  // The RDNs come out in reverse order of the -subj string, with emailAddress first. The comma in
  // "Org, Inc." is escaped as "\,", and organizationIdentifier appears as its OID with '#' and the
  // hex of its DER value.
  const std::string expected =
      "EMAIL=jane@example.org,CN=Jane Doe+UID=jd,serialNumber=ID0012345,title=Engineer,OU=Unit,"
      "2.5.4.97=#0c0b56415458582d3132333435,O=Org\\, Inc.,C=XX";
  // The certificate is self-signed, so issuer and subject are the same name and both must give the
  // same text.
  EXPECT_EQ(textOf([&](BSTR* out) { return crypt_->CAPICertGetSubject(cert, 0, out); }), expected);
  EXPECT_EQ(textOf([&](BSTR* out) { return crypt_->CAPICertGetIssuer(cert, 0, out); }), expected);
  // The organisation ID is read from the organizationIdentifier attribute, whose value appears in
  // the DN above only as hex.
  EXPECT_EQ(textOf([&](BSTR* out) { return crypt_->GPKI_GetOrganizationID(cert, 0, out); }),
            "VATXX-12345");
}

// Walks the login state: a right PIN, wrong ones, an empty one, then the right one again. It
// checks the count and whether signing without a PIN works after each step.
TEST_F(ComponentTest, WrongPinClearsTheLoginAndCountsUntilTheRightOne) {
  auto verify = [&](const char* pin) {
    return intOf([&](auto* out) { return crypt_->GPKI_VerifyPIN(Text(pin), 0, out); });
  };
  auto errors = [&] {
    return intOf([&](auto* out) { return crypt_->GPKI_GetErrorPINCount(out); });
  };
  // After the right PIN, signing with an empty PIN succeeds because the login is held.
  ASSERT_EQ(verify(kTokenPin), 0);
  ASSERT_TRUE(signData("", "after login", "65001", 0, 0)) << lastError_;

  // The first wrong PIN is reported as kPinIncorrect and raises the count to 1.
  EXPECT_FALSE(verify("000000"));
  EXPECT_EQ(lastError_, kPinIncorrect);
  EXPECT_EQ(errors(), 1);
  // The wrong PIN ended the earlier login: nothing signs without a PIN now.
  EXPECT_FALSE(signData("", "no login", "65001", 0, 0));
  EXPECT_EQ(lastError_, kPinEmpty);
  // A second wrong PIN raises the count to 2.
  EXPECT_FALSE(verify("111111"));
  EXPECT_EQ(errors(), 2);
  // An empty PIN fails as kPinEmpty and is not counted, so the count stays at 2: it never reaches
  // the card.
  EXPECT_FALSE(verify(""));
  EXPECT_EQ(lastError_, kPinEmpty);
  EXPECT_EQ(errors(), 2);

  // The right PIN resets the count to 0 and restores the login, so signing without a PIN works
  // again.
  EXPECT_EQ(verify(kTokenPin), 0);
  EXPECT_EQ(errors(), 0);
  EXPECT_TRUE(signData("", "after login", "65001", 0, 0));
}

// Login is the whole process's on a PKCS#11 token; each page must still only use its own.
TEST_F(ComponentTest, PagesShareTheTokenButNotTheirLogins) {
  // A second component stands for a second page in the same process, sharing the one token.
  ComponentRef other;
  ASSERT_NE(other.get(), nullptr);
  // The PIN is null, so sign succeeds only through the page's own login. It returns 0 on success,
  // otherwise the page's last error.
  auto sign = [](ComponentRef& page) {
    BSTR out = nullptr;
    HRESULT result = page->GPKI_PureSign(nullptr, Text("data"), Text(""), 0, 0, &out);
    com::sysFreeString(out);
    return com::succeeded(result) ? 0 : page.lastError();
  };
  // Encrypting to the certificate needs no login, so the ciphertext is made before any PIN is
  // given.
  BSTR cipher = nullptr;
  ASSERT_EQ(crypt_->GPKI_RSAEncryptByCert(Text(firstCertificate()), Text("data"), 0, &cipher),
            com::S_OK);
  Text cipherText(take(cipher));
  auto decrypt = [&](ComponentRef& page) {
    BSTR out = nullptr;
    HRESULT result = page->GPKI_RSADecrypt(cipherText, nullptr, 0, &out);
    std::string plain = take(out);
    return com::succeeded(result) && plain == "data" ? 0 : page.lastError();
  };
  // The ciphertext is decrypted with a null PIN, so, as with sign, only the page's own login can
  // open it.
  std::int32_t value = -1;
  // Only crypt_ logs in here. The other page has not verified any PIN yet.
  ASSERT_EQ(crypt_->GPKI_VerifyPIN(Text(kTokenPin), 0, &value), com::S_OK);
  ASSERT_EQ(sign(crypt_), 0);
  ASSERT_EQ(decrypt(crypt_), 0);

  // The other page's wrong PIN logs the token out for the process; this page's next operations
  // log in again with its own PIN.
  EXPECT_LT(other->GPKI_VerifyPIN(Text("000000"), 0, &value), 0);
  EXPECT_EQ(decrypt(crypt_), 0);
  EXPECT_EQ(sign(crypt_), 0);
  // The other page has never given a right PIN. Even though crypt_ has just logged the token in
  // again, it gets kPinEmpty.
  EXPECT_EQ(decrypt(other), kPinEmpty);
  // ...which does not make the other page logged in.
  EXPECT_EQ(sign(other), kPinEmpty);
  // Once the other page gives the right PIN, both pages sign. Neither page's login undoes the
  // other's.
  EXPECT_EQ(other->GPKI_VerifyPIN(Text(kTokenPin), 0, &value), com::S_OK);
  EXPECT_EQ(sign(other), 0);
  EXPECT_EQ(sign(crypt_), 0);
}

// Each case names the bytes that must end up inside the CMS and the algorithm the signature must
// report. This ties the code page, the flags and the hash choice to the actual output.
TEST_F(ComponentTest, SignedDataVerifiesWithTheCodePageBytesAndChosenHash) {
  struct Case {
    std::string text;
    const char* codePage;
    int flags;
    int hash;
    std::string signedBytes;
    const char* algorithm;
  };
  // Worked cases: with 950, the UTF-8 text is signed as its four CP950 bytes. Flag 0x1 makes a
  // detached signature, and an empty code page keeps the UTF-8 bytes. Flag 0x2 takes the data as
  // Base64, so the decoded bytes 00 01 02 FF are signed. Hash 0 gives SHA-256, 1 gives SHA-1, 3
  // gives SHA-384 and 4 gives SHA-512.
  const Case cases[] = {
      {"h\xC3\xA9llo", "65001", 0, 0, "h\xC3\xA9llo", "RSA-SHA256"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "950", 0, 0, "\xA4\xA4\xA4\xE5", "RSA-SHA256"},  // CP950
      {"\xE4\xB8\xAD\xE6\x96\x87", "", 0x1, 3, "\xE4\xB8\xAD\xE6\x96\x87", "RSA-SHA384"},
      {"AAEC/w==", "", 0x2, 4, std::string("\x00\x01\x02\xFF", 4), "RSA-SHA512"},
      {"legacy", "65001", 0, 1, "legacy", "RSA-SHA1"},
  };
  for (const Case& check : cases) {
    // Each case is labelled by its code page and flags, so a failure shows which row it came from.
    SCOPED_TRACE(check.codePage + std::string(" flags ") + std::to_string(check.flags));
    auto signature = signData(kTokenPin, check.text, check.codePage, check.flags, check.hash);
    ASSERT_TRUE(signature) << "error " << lastError_;
    // Bit 0x1 is the detached flag, so verification must be given the expected bytes instead of
    // reading embedded content.
    expectValidCms(*signature, check.signedBytes, (check.flags & 0x1) != 0);
    auto algorithm = textOf(
        [&](BSTR* out) { return crypt_->CryptSignatureGetAlgorithm(Text(*signature), 0, 0, out); });
    EXPECT_EQ(algorithm, check.algorithm);
  }
  // Hash value 9 is outside the accepted set and is refused with kBadFlag.
  EXPECT_FALSE(signData(kTokenPin, "x", "65001", 0, 9));
  EXPECT_EQ(lastError_, kBadFlag);
  // Code page 1252 has no form for the character, so the conversion fails instead of signing
  // substitute bytes.
  EXPECT_FALSE(signData(kTokenPin, "\xE4\xB8\xAD", "1252", 0, 0));  // no form in Latin-1
  EXPECT_EQ(lastError_, kConversion);
  EXPECT_FALSE(signData(kTokenPin, "x", "no-such-code-page", 0, 0));
  EXPECT_EQ(lastError_, kCodePage);
  // The cached certificate is the one that signed last, the token's single listed certificate.
  auto cached = textOf([&](BSTR* out) { return crypt_->GPKI_GetCachedCert(out); });
  EXPECT_EQ(cached, firstCertificate());
}

// Flag 0x8 leaves out only the signing time: contentType and messageDigest stay signed, and the
// signature holds for an independent checker.
TEST_F(ComponentTest, NoSigningTimeKeepsTheOtherSignedAttributes) {
  // The loop runs flags 0 (signing time present), 0x8 (no signing time) and 0x9 (no signing time,
  // detached).
  for (int flags : {0, 0x8, 0x8 | 0x1}) {
    SCOPED_TRACE(flags);
    auto signature = signData(kTokenPin, "attributes", "65001", flags, 0);
    ASSERT_TRUE(signature) << lastError_;
    expectValidCms(*signature, "attributes", (flags & 0x1) != 0);
    std::string file = gToken->path() + "/signed.der";
    // The decoded DER is written to signed.der so openssl can read it from the token folder, which
    // is where runTool runs.
    writeFile(file, decodeBase64(*signature));
    // Printing the CMS exposes the signed attributes by name. It does not depend on how GnuTLS
    // parses them.
    ToolRun printed = runTool("openssl cms -cmsout -print -inform DER -in signed.der");
    ASSERT_EQ(printed.status, 0) << printed.output;
    EXPECT_NE(printed.output.find("contentType (1.2.840.113549.1.9.3)"), std::string::npos);
    EXPECT_NE(printed.output.find("messageDigest (1.2.840.113549.1.9.4)"), std::string::npos);
    // signingTime must be missing exactly when bit 0x8 is set, and present otherwise.
    EXPECT_EQ(printed.output.find("signingTime") == std::string::npos, (flags & 0x8) != 0);
    // content.txt supplies the signed bytes for the detached case. -binary stops openssl from
    // changing line endings before it checks the digest.
    writeFile(gToken->path() + "/content.txt", "attributes");
    std::string content = (flags & 0x1) ? " -content content.txt" : "";
    // -purpose any removes the certificate-purpose check, so the result depends only on the
    // signature and the chain to the demo CA.
    ToolRun verified = runTool("openssl cms -verify -binary -inform DER -in signed.der -CAfile '" +
                               gToken->caFile() + "' -purpose any -out /dev/null" + content);
    EXPECT_EQ(verified.status, 0) << verified.output;
  }
}

// A pure signature is a bare RSA signature over the data, with no CMS around it. It is checked
// with the public key taken from the listed certificate.
TEST_F(ComponentTest, PureSignatureVerifiesWithTheCertificateKey) {
  auto signature = textOf([&](BSTR* out) {
    return crypt_->GPKI_PureSign(Text(kTokenPin), Text("raw data"), Text("65001"), 0, 0, out);
  });
  ASSERT_TRUE(signature) << lastError_;
  // The token's certificate is decoded to DER so its public key can be extracted for verification.
  std::string der = decodeBase64(firstCertificate());
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  gnutls_datum_t crtDer = datum(der);
  ASSERT_GE(gnutls_x509_crt_import(crt, &crtDer, GNUTLS_X509_FMT_DER), 0);
  gnutls_pubkey_t key;
  gnutls_pubkey_init(&key);
  ASSERT_GE(gnutls_pubkey_import_x509(key, crt, 0), 0);
  std::string data = "raw data", sig = decodeBase64(*signature), other = "other data";
  gnutls_datum_t dataDatum = datum(data), sigDatum = datum(sig), otherDatum = datum(other);
  // GNUTLS_SIGN_RSA_SHA256 is PKCS#1 v1.5 with SHA-256. The signature must hold over "raw data",
  // the bytes that code page 65001 gives.
  EXPECT_GE(gnutls_pubkey_verify_data2(key, GNUTLS_SIGN_RSA_SHA256, 0, &dataDatum, &sigDatum), 0);
  // The same signature must fail over other data, which shows it covers the message and not just
  // any input.
  EXPECT_LT(gnutls_pubkey_verify_data2(key, GNUTLS_SIGN_RSA_SHA256, 0, &otherDatum, &sigDatum), 0);
  gnutls_pubkey_deinit(key);
  gnutls_x509_crt_deinit(crt);
}

// Init logs in once. Each Update then signs one document on its own, and Final ends the session.
TEST_F(ComponentTest, InitUpdateFinalSignsSeveralDocumentsWithOneLogin) {
  auto update = [&](const std::string& data) {
    return textOf([&](BSTR* out) {
      return crypt_->GPKI_SignDataUpdate(Text(data), Text("65001"), 0, 0, out);
    });
  };
  // An Update with no preceding Init fails as kNotLoggedIn.
  EXPECT_FALSE(update("before init"));
  EXPECT_EQ(lastError_, kNotLoggedIn);
  // Init returns 0 on success. The PIN given here serves both Updates that follow.
  ASSERT_EQ(intOf([&](auto* out) { return crypt_->GPKI_SignDataInit(Text(kTokenPin), 0, out); }),
            0);
  for (const char* document : {"first", "second"}) {
    auto signature = update(document);
    ASSERT_TRUE(signature) << lastError_;
    // Each Update returns a complete attached CMS for its own document, not a share of one
    // signature.
    expectValidCms(*signature, document, false);
  }
  // After Final the session is closed, so the next Update fails again as kNotLoggedIn.
  EXPECT_EQ(intOf([&](auto* out) { return crypt_->GPKI_SignDataFinal(0, out); }), 0);
  EXPECT_FALSE(update("after final"));
  EXPECT_EQ(lastError_, kNotLoggedIn);

  // SignInitLogin insists on a PIN even while logged in.
  ASSERT_EQ(intOf([&](auto* out) { return crypt_->GPKI_SignInit(Text(kTokenPin), 0, out); }), 0);
  // SignInitLogin refuses an empty PIN with kPinEmpty, even though SignInit has just logged in.
  EXPECT_FALSE(intOf([&](auto* out) { return crypt_->GPKI_SignInitLogin(Text(""), 0, out); }));
  EXPECT_EQ(lastError_, kPinEmpty);
  EXPECT_EQ(intOf([&](auto* out) { return crypt_->GPKI_SignFinal(0, out); }), 0);
}

// The text includes a three-byte UTF-8 character, so a round trip shows that the bytes survive
// both the enveloped and the raw RSA path.
TEST_F(ComponentTest, EncryptionRoundTripsThroughTheTokenKey) {
  Text cert(firstCertificate());
  const std::string text = "secret \xE2\x82\xAC 42";
  auto envelope =
      textOf([&](BSTR* out) { return crypt_->GPKI_EncryptByCert(cert, Text(text), 0, out); });
  // Encryption needs only the certificate, so both cipher texts are made before any login.
  ASSERT_TRUE(envelope) << lastError_;
  auto raw =
      textOf([&](BSTR* out) { return crypt_->GPKI_RSAEncryptByCert(cert, Text(text), 0, out); });
  ASSERT_TRUE(raw) << lastError_;

  // Nothing decrypts before a login.
  EXPECT_FALSE(textOf([&](BSTR* out) { return crypt_->GPKI_Decrypt(Text(*envelope), 0, 0, out); }));
  // This test's component has not verified a PIN. Its page therefore has no login, whatever
  // earlier tests did to the token.
  EXPECT_EQ(lastError_, kNotLoggedIn);

  // DecryptEx takes the PIN and logs in. The Decrypt call after it then succeeds on that login
  // without a PIN.
  EXPECT_EQ(textOf([&](BSTR* out) {
              return crypt_->GPKI_DecryptEx(Text(kTokenPin), Text(*envelope), 0, 0, out);
            }),
            text);
  EXPECT_EQ(textOf([&](BSTR* out) { return crypt_->GPKI_Decrypt(Text(*envelope), 0, 2, out); }),
            text);
  // RSADecrypt with a PIN opens the raw RSA cipher text from GPKI_RSAEncryptByCert.
  EXPECT_EQ(textOf([&](BSTR* out) {
              return crypt_->GPKI_RSADecrypt(Text(*raw), Text(kTokenPin), 0, out);
            }),
            text);

  // Binary data, in and out as Base64, and large enough for several cipher blocks.
  std::string bytes(1000, '\0');
  // The bytes wrap modulo 256; for example, i = 37 gives 259, stored as 3. This covers every byte
  // value and makes 1000 bytes, enough for several cipher blocks.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::string bytesBase64 = tool::base64Encode(bytes);
  // Flag 0x2 means the data goes in and comes out as Base64, so binary bytes pass through a text
  // interface.
  auto binary = textOf(
      [&](BSTR* out) { return crypt_->GPKI_EncryptByCert(cert, Text(bytesBase64), 0x2, out); });
  ASSERT_TRUE(binary);
  EXPECT_EQ(textOf([&](BSTR* out) { return crypt_->GPKI_Decrypt(Text(*binary), 0x2, 0, out); }),
            bytesBase64);

  // To a new file only.
  std::string path = gToken->path() + "/plain.bin";
  // The result is the number of bytes written, 1000, and the file must hold exactly the original
  // bytes.
  EXPECT_EQ(intOf([&](auto* out) {
              return crypt_->GPKI_Decrypt2File(Text(*binary), Text(path), 0, 0, out);
            }),
            1000);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  // The path now exists, so a second write is refused with kFileExists.
  EXPECT_FALSE(intOf(
      [&](auto* out) { return crypt_->GPKI_Decrypt2File(Text(*binary), Text(path), 0, 0, out); }));
  EXPECT_EQ(lastError_, kFileExists);

  // Damaged cipher texts.
  std::string damaged = decodeBase64(*envelope);
  // A byte near the end of the DER is flipped. Decryption may fail or yield different bytes, so
  // the test only requires that the original text does not come back.
  damaged[damaged.size() - 5] ^= 0x55;
  auto broken = textOf([&](BSTR* out) {
    return crypt_->GPKI_Decrypt(Text(tool::base64Encode(damaged)), 0, 0, out);
  });
  EXPECT_FALSE(broken && *broken == text);
  // "AAAA" decodes to three zero bytes, which are no CMS at all, so the failure is kBadData and
  // not a decryption error.
  EXPECT_FALSE(textOf([&](BSTR* out) { return crypt_->GPKI_Decrypt(Text("AAAA"), 0, 0, out); }));
  EXPECT_EQ(lastError_, kBadData);
  std::string other = decodeBase64(*raw);
  // Flipping one bit of the raw RSA cipher text breaks its padding. The empty PIN relies on this
  // page's earlier login, so the failure is kDecrypt, not a PIN error.
  other[10] ^= 1;
  EXPECT_FALSE(textOf([&](BSTR* out) {
    return crypt_->GPKI_RSADecrypt(Text(tool::base64Encode(other)), Text(""), 0, out);
  }));
  EXPECT_EQ(lastError_, kDecrypt);
}

// EnvelopedData as other senders make it: the recipient named by key identifier, RSA-OAEP key
// transport (through the token's own mechanism), 3DES and every AES-CBC; what cannot be opened
// says whether the algorithm is unsupported or the message is not for this token.
TEST_F(ComponentTest, MessagesFromOtherSendersDecryptOnTheToken) {
  // This value is local to this test: the envelope's algorithm or recipient type cannot be
  // handled.
  constexpr int kUnsupported = 4006;
  // The token's certificate is wrapped as PEM so openssl can encrypt to it as me.pem.
  std::string pem =
      "-----BEGIN CERTIFICATE-----\n" + firstCertificate() + "\n-----END CERTIFICATE-----\n";
  // plain.txt holds the UTF-8 text every envelope below encrypts, read by openssl from the token
  // folder.
  writeFile(gToken->path() + "/me.pem", pem);
  const std::string plain = "for the token \xE2\x82\xAC";
  writeFile(gToken->path() + "/plain.txt", plain);
  // Makes two recipients the token cannot serve. other.pem has an RSA key that is not on the
  // token, and ec.pem has an EC key that only supports key agreement.
  ToolRun others = runTool(
      "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=other -keyout other.key -out other.pem "
      "-days 2 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-subj /CN=me -keyout ec.key -out ec.pem -days 2");
  ASSERT_EQ(others.status, 0) << others.output;

  // OAEP padding is added through openssl's key options and appended to a case's own options.
  constexpr char kOaep[] = " -keyopt rsa_padding_mode:oaep";
  struct Case {
    std::string options;  // what follows "openssl cms -encrypt"
    int error;            // 0: decrypts to `plain`
  };
  // -keyid names the recipient by subject key identifier instead of issuer and serial. The
  // two-recipient case requires the token to pick its own entry. The failing cases must give
  // kUnsupported for algorithms and kDecrypt for a message addressed to someone else.
  const Case cases[] = {
      {"-aes128 -keyid -recip me.pem", 0},
      {"-des3 -recip me.pem", 0},
      {"-aes192 -recip me.pem", 0},
      {"-aes256 -keyid -recip me.pem" + std::string(kOaep), 0},
      {"-des3 -recip me.pem" + std::string(kOaep), 0},
      {"-aes128 -recip other.pem -recip me.pem -keyid" + std::string(kOaep), 0},
      {"-camellia128 -recip me.pem", kUnsupported},
      {"-aes-128-gcm -recip me.pem", kUnsupported},  // authenticated envelope
      {"-aes128 -recip ec.pem", kUnsupported},       // key agreement only
      {"-aes128 -recip other.pem", kDecrypt},        // not for this token
  };
  for (const Case& check : cases) {
    SCOPED_TRACE(check.options);
    // Every case overwrites env.der, so each decryption reads only that case's envelope.
    ToolRun made = runTool("openssl cms -encrypt -binary -in plain.txt -outform DER -out env.der " +
                           check.options);
    ASSERT_EQ(made.status, 0) << made.output;
    std::ifstream in(gToken->path() + "/env.der", std::ios::binary);
    // The DER envelope is Base64-encoded because the component takes envelopes as text.
    std::string envelope = tool::base64Encode(std::string(std::istreambuf_iterator<char>(in), {}));
    auto opened = textOf([&](BSTR* out) {
      return crypt_->GPKI_DecryptEx(Text(kTokenPin), Text(envelope), 0, 0, out);
    });
    // error 0 means the envelope must open to plain. Otherwise it must fail with exactly the
    // listed error.
    if (check.error == 0) {
      EXPECT_EQ(opened, plain) << "error " << lastError_;
    } else {
      EXPECT_FALSE(opened);
      EXPECT_EQ(lastError_, check.error);
    }
  }

  // OAEP with SHA-256 reaches the token as such: it decrypts, or the token says it cannot.
  ToolRun made = runTool(
      "openssl cms -encrypt -binary -in plain.txt -outform DER -out env.der -aes128 -recip me.pem" +
      std::string(kOaep) + " -keyopt rsa_oaep_md:sha256");
  // This envelope uses OAEP with SHA-256 as its hash.
  ASSERT_EQ(made.status, 0) << made.output;
  std::ifstream in(gToken->path() + "/env.der", std::ios::binary);
  std::string envelope = tool::base64Encode(std::string(std::istreambuf_iterator<char>(in), {}));
  auto opened = textOf([&](BSTR* out) {
    return crypt_->GPKI_DecryptEx(Text(kTokenPin), Text(envelope), 0, 0, out);
  });
  // Either outcome passes, but a failure must be kUnsupported. Any other error would mean the
  // envelope was mishandled rather than declined.
  if (opened) {
    EXPECT_EQ(*opened, plain);
  } else {
    EXPECT_EQ(lastError_, kUnsupported);
  }

  // Another page's wrong PIN logs the process out; this page's OAEP key comes back with its login.
  made = runTool(
      "openssl cms -encrypt -binary -in plain.txt -outform DER -out env.der -aes128 -recip me.pem" +
      std::string(kOaep));
  // A fresh SHA-1 OAEP envelope is made for the check across pages.
  ASSERT_EQ(made.status, 0) << made.output;
  std::ifstream again(gToken->path() + "/env.der", std::ios::binary);
  envelope = tool::base64Encode(std::string(std::istreambuf_iterator<char>(again), {}));
  // A second page, as in PagesShareTheTokenButNotTheirLogins, used here only to log the token out.
  ComponentRef other;
  std::int32_t ignored = 0;
  // The other page's wrong PIN ends the process-wide login. crypt_ logged in through DecryptEx
  // earlier in this test.
  EXPECT_LT(other->GPKI_VerifyPIN(Text("000000"), 0, &ignored), 0);
  // Decrypt with no PIN still opens the OAEP envelope, because this page logs in again with its
  // own PIN.
  EXPECT_EQ(textOf([&](BSTR* out) { return crypt_->GPKI_Decrypt(Text(envelope), 0, 0, out); }),
            plain);
  // The right PIN on the other page resets the wrong-PIN count, so later tests start from 0.
  EXPECT_EQ(other->GPKI_VerifyPIN(Text(kTokenPin), 0, &ignored), com::S_OK);
}

// Every method, called with missing, empty and junk arguments, answers without crashing, gives
// no output when it fails, and says why.
TEST_F(ComponentTest, EveryMethodSurvivesMissingAndJunkArguments) {
  // Four argument sets are tried: a null BSTR, an empty string, bytes that are not valid UTF-8
  // mixed with XML and path characters, and "-1".
  for (const char* junk : {static_cast<const char*>(nullptr), "", "\xFF\xFE<x>&;/..", "-1"}) {
    std::optional<Text> owned;
    if (junk != nullptr) owned.emplace(junk);
    // owned keeps the Text alive for the whole pass. t is null only when the junk value is null.
    BSTR t = owned ? static_cast<BSTR>(*owned) : nullptr;
    // Numbers are 0 alongside the null BSTR and -1 with every other junk value.
    std::int32_t n = junk == nullptr ? 0 : -1;
    auto* c = crypt_.get();
    // Every entry takes all three kinds of output and uses only the one its method writes, so one
    // loop can drive every method.
    std::vector<std::function<HRESULT(BSTR*, std::int32_t*, com::VARIANT*)>> calls = {
        [&](BSTR*, std::int32_t* i, com::VARIANT*) { return c->get_lastError(i); },
        [&](BSTR*, std::int32_t*, com::VARIANT* v) { return c->GPKI_EnumCerts(n, v); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) { return c->CAPICertGetSerialNumber(t, n, o); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) { return c->CAPICertGetIssuer(t, n, o); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) { return c->CAPICertGetSubject(t, n, o); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) { return c->GPKI_GetTailOfCitizenID(t, n, o); },
        [&](BSTR*, std::int32_t* i, com::VARIANT*) { return c->GPKI_GetCertType(t, n, i); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) { return c->GPKI_GetOrganizationID(t, n, o); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) { return c->GPKI_GetCardHolderRank(t, n, o); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) { return c->GPKI_GetCertTypeOID(t, n, o); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) { return c->GPKI_GetEntityOID(t, n, o); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) { return c->CAPICertGetPublicKey(t, n, o); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) { return c->CAPICertGetNotBefore(t, n, o); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) { return c->CAPICertGetNotAfter(t, n, o); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) { return c->CAPICertGetVersion(t, n, o); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) { return c->GPKI_EncryptByCert(t, t, n, o); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) { return c->GPKI_Decrypt(t, n, n, o); },
        [&](BSTR*, std::int32_t* i, com::VARIANT*) { return c->GPKI_Decrypt2File(t, t, n, n, i); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) {
          return c->GPKI_XMLSignTemplate(t, t, t, n, o);
        },
        [&](BSTR*, std::int32_t* i, com::VARIANT*) { return c->GPKI_SetReaderSlot(n, n, i); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) { return c->GPKI_EnumCertsToString(n, o); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) { return c->GPKI_Base64Encode(t, t, o); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) { return c->GPKI_Base64Decode(t, t, o); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) { return c->GPKI_DecryptEx(t, t, n, n, o); },
        [&](BSTR*, std::int32_t* i, com::VARIANT*) { return c->GPKI_SignDataInit(t, n, i); },
        [&](BSTR*, std::int32_t* i, com::VARIANT*) { return c->GPKI_SignDataFinal(n, i); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) {
          return c->GPKI_XMLSignTemplateFile(t, t, t, n, o);
        },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) {
          return c->GPKI_XMLCalcTemplateDigest(t, t, o);
        },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) {
          return c->GPKI_XMLCalcTemplateFileDigest(t, t, o);
        },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) {
          return c->GPKI_XMLSignTemplateDigest(t, t, t, n, o);
        },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) {
          return c->GPKI_XMLSignTemplateFileUpdate(t, t, n, o);
        },
        [&](BSTR*, std::int32_t* i, com::VARIANT*) { return c->GPKI_SignInit(t, n, i); },
        [&](BSTR*, std::int32_t* i, com::VARIANT*) { return c->GPKI_SignFinal(n, i); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) {
          return c->GPKI_XMLSignTemplateDigestUpdate(t, t, n, o);
        },
        [&](BSTR*, std::int32_t*, com::VARIANT*) { return c->SetXMLReferenceDirs(t); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) { return c->GPKI_GetSerialNumber(o); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) { return c->GPKI_RSADecrypt(t, t, n, o); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) { return c->GPKI_RSAEncryptByCert(t, t, n, o); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) {
          return c->GPKI_XMLSignTemplateUpdate(t, t, n, o);
        },
        [&](BSTR*, std::int32_t* i, com::VARIANT*) {
          return c->GPKI_XMLSignTemplateFile2File(t, t, t, t, n, i);
        },
        [&](BSTR*, std::int32_t* i, com::VARIANT*) {
          return c->GPKI_XMLSignTemplateDigest2File(t, t, t, t, n, i);
        },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) { return c->GPKI_GetAttributeCert(t, t, n, o); },
        [&](BSTR*, std::int32_t*, com::VARIANT*) { return c->SetCodePage(n); },
        [&](BSTR*, std::int32_t* i, com::VARIANT*) { return c->GPKI_GetSlotCount(i); },
        [&](BSTR*, std::int32_t* i, com::VARIANT*) { return c->GPKI_VerifyPIN(t, n, i); },
        [&](BSTR*, std::int32_t* i, com::VARIANT*) { return c->GPKI_GetErrorPINCount(i); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) { return c->GetVersion(n, o); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) { return c->GPKI_SignData(t, t, t, n, n, o); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) {
          return c->GPKI_SignDataUpdate(t, t, n, n, o);
        },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) { return c->GPKI_PureSign(t, t, t, n, n, o); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) {
          return c->CryptCertGetSignatureAlgorithm(t, n, o);
        },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) {
          return c->CryptSignatureGetAlgorithm(t, n, n, o);
        },
        [&](BSTR*, std::int32_t* i, com::VARIANT*) { return c->GPKI_SignInitLogin(t, n, i); },
        [&](BSTR*, std::int32_t* i, com::VARIANT*) { return c->GPKI_DetectCard(n, i); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) { return c->GPKI_GetCachedCert(o); },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) {
          return c->GPKI_CertGetSubjectDirectoryAttrs(t, t, n, o);
        },
        [&](BSTR* o, std::int32_t*, com::VARIANT*) { return c->CryptCertGetExtension(t, n, o); },
        [&](BSTR*, std::int32_t* i, com::VARIANT*) { return c->SetDialogString(n, n, t, i); },
    };
    // The table must hold exactly 58 calls. Adding or removing a method means changing this count
    // as well.
    ASSERT_EQ(calls.size(), 58u);
    for (std::size_t index = 0; index < calls.size(); ++index) {
      BSTR out = nullptr;
      std::int32_t number = -12345;
      com::VARIANT variant;
      com::variantInit(&variant);
      // Each call gets a fresh null BSTR, sentinel number and empty VARIANT, so any output a
      // failing call writes can be detected.
      HRESULT result = calls[index](&out, &number, &variant);
      // Only failures are checked. Junk may be accepted, but then nothing more is required of the
      // call.
      if (com::failed(result)) {
        EXPECT_EQ(out, nullptr) << "method " << index;
        EXPECT_EQ(variant.vt, com::VT_EMPTY) << "method " << index;
        EXPECT_NE(crypt_.lastError(), 0) << "method " << index;
      }
      // The outputs are freed after every call, whether it failed or not.
      com::sysFreeString(out);
      com::variantClear(&variant);
    }
  }
}

// One table: each method's flag parameter and the set it accepts (kAnyCount: a count or index,
// any value from 0). Bits outside the set, and -1, answer 1002 before anything is done; the set
// itself never does.
TEST_F(ComponentTest, FlagsOutsideEachMethodsSetAreRefused) {
  // The marker -1 flags a parameter that is a count or index rather than a bit set.
  constexpr std::int32_t kAnyCount = -1;
  // The arguments are plausible enough to reach the flag check. /nonexistent stands where a file
  // path is expected.
  Text cert(firstCertificate()), pin(kTokenPin), data("ZGF0YQ=="), none(""), path("/nonexistent");
  auto* c = crypt_.get();
  using Call = std::function<HRESULT(std::int32_t, BSTR*, std::int32_t*, com::VARIANT*)>;
  struct Case {
    const char* method;
    std::int32_t allowed;
    Call call;
  };
  // The allowed value is the full set of bits each method accepts. For example, GPKI_SignData
  // takes 0xF and GPKI_EncryptByCert takes 0x2.
  const Case cases[] = {
      {"GPKI_EnumCerts", 0x1, [&](auto f, auto, auto, auto v) { return c->GPKI_EnumCerts(f, v); }},
      {"CAPICertGetSerialNumber", 0,
       [&](auto f, auto o, auto, auto) { return c->CAPICertGetSerialNumber(cert, f, o); }},
      {"CAPICertGetIssuer", 0x1,
       [&](auto f, auto o, auto, auto) { return c->CAPICertGetIssuer(cert, f, o); }},
      {"CAPICertGetSubject", 0x1,
       [&](auto f, auto o, auto, auto) { return c->CAPICertGetSubject(cert, f, o); }},
      {"GPKI_GetTailOfCitizenID", kAnyCount,
       [&](auto f, auto o, auto, auto) { return c->GPKI_GetTailOfCitizenID(cert, f, o); }},
      {"GPKI_GetCertType", 0,
       [&](auto f, auto, auto i, auto) { return c->GPKI_GetCertType(cert, f, i); }},
      {"GPKI_GetOrganizationID", 0,
       [&](auto f, auto o, auto, auto) { return c->GPKI_GetOrganizationID(cert, f, o); }},
      {"GPKI_GetCardHolderRank", 0,
       [&](auto f, auto o, auto, auto) { return c->GPKI_GetCardHolderRank(cert, f, o); }},
      {"GPKI_GetCertTypeOID", kAnyCount,
       [&](auto f, auto o, auto, auto) { return c->GPKI_GetCertTypeOID(cert, f, o); }},
      {"GPKI_GetEntityOID", kAnyCount,
       [&](auto f, auto o, auto, auto) { return c->GPKI_GetEntityOID(cert, f, o); }},
      {"CAPICertGetPublicKey", 0x1,
       [&](auto f, auto o, auto, auto) { return c->CAPICertGetPublicKey(cert, f, o); }},
      {"CAPICertGetNotBefore", 0x1,
       [&](auto f, auto o, auto, auto) { return c->CAPICertGetNotBefore(cert, f, o); }},
      {"CAPICertGetNotAfter", 0x1,
       [&](auto f, auto o, auto, auto) { return c->CAPICertGetNotAfter(cert, f, o); }},
      {"CAPICertGetVersion", 0,
       [&](auto f, auto o, auto, auto) { return c->CAPICertGetVersion(cert, f, o); }},
      {"GPKI_EncryptByCert", 0x2,
       [&](auto f, auto o, auto, auto) { return c->GPKI_EncryptByCert(cert, data, f, o); }},
      {"GPKI_Decrypt", 0x2,
       [&](auto f, auto o, auto, auto) { return c->GPKI_Decrypt(data, f, 0, o); }},
      {"GPKI_Decrypt2File", 0,
       [&](auto f, auto, auto i, auto) { return c->GPKI_Decrypt2File(data, path, f, 0, i); }},
      {"GPKI_XMLSignTemplate", 0,
       [&](auto f, auto o, auto, auto) { return c->GPKI_XMLSignTemplate(pin, none, none, f, o); }},
      {"GPKI_SetReaderSlot", 0,
       [&](auto f, auto, auto i, auto) { return c->GPKI_SetReaderSlot(f, 0, i); }},
      {"GPKI_EnumCertsToString", 0x1,
       [&](auto f, auto o, auto, auto) { return c->GPKI_EnumCertsToString(f, o); }},
      {"GPKI_DecryptEx", 0x2,
       [&](auto f, auto o, auto, auto) { return c->GPKI_DecryptEx(pin, data, f, 0, o); }},
      {"GPKI_SignDataInit", 0,
       [&](auto f, auto, auto i, auto) { return c->GPKI_SignDataInit(pin, f, i); }},
      {"GPKI_SignDataFinal", 0,
       [&](auto f, auto, auto i, auto) { return c->GPKI_SignDataFinal(f, i); }},
      {"GPKI_XMLSignTemplateFile", 0,
       [&](auto f, auto o, auto, auto) {
         return c->GPKI_XMLSignTemplateFile(pin, path, none, f, o);
       }},
      {"GPKI_XMLSignTemplateDigest", 0,
       [&](auto f, auto o, auto, auto) {
         return c->GPKI_XMLSignTemplateDigest(pin, none, none, f, o);
       }},
      {"GPKI_XMLSignTemplateFileUpdate", 0,
       [&](auto f, auto o, auto, auto) {
         return c->GPKI_XMLSignTemplateFileUpdate(path, none, f, o);
       }},
      {"GPKI_SignInit", 0, [&](auto f, auto, auto i, auto) { return c->GPKI_SignInit(pin, f, i); }},
      {"GPKI_SignFinal", 0, [&](auto f, auto, auto i, auto) { return c->GPKI_SignFinal(f, i); }},
      {"GPKI_XMLSignTemplateDigestUpdate", 0,
       [&](auto f, auto o, auto, auto) {
         return c->GPKI_XMLSignTemplateDigestUpdate(none, none, f, o);
       }},
      {"GPKI_RSADecrypt", 0x2,
       [&](auto f, auto o, auto, auto) { return c->GPKI_RSADecrypt(data, pin, f, o); }},
      {"GPKI_RSAEncryptByCert", 0x2,
       [&](auto f, auto o, auto, auto) { return c->GPKI_RSAEncryptByCert(cert, data, f, o); }},
      {"GPKI_XMLSignTemplateUpdate", 0,
       [&](auto f, auto o, auto, auto) { return c->GPKI_XMLSignTemplateUpdate(none, none, f, o); }},
      {"GPKI_XMLSignTemplateFile2File", 0,
       [&](auto f, auto, auto i, auto) {
         return c->GPKI_XMLSignTemplateFile2File(pin, path, path, none, f, i);
       }},
      {"GPKI_XMLSignTemplateDigest2File", 0,
       [&](auto f, auto, auto i, auto) {
         return c->GPKI_XMLSignTemplateDigest2File(pin, none, path, none, f, i);
       }},
      {"GPKI_GetAttributeCert", kAnyCount,
       [&](auto f, auto o, auto, auto) { return c->GPKI_GetAttributeCert(none, none, f, o); }},
      {"GPKI_VerifyPIN", 0,
       [&](auto f, auto, auto i, auto) { return c->GPKI_VerifyPIN(pin, f, i); }},
      {"GetVersion", 0x1, [&](auto f, auto o, auto, auto) { return c->GetVersion(f, o); }},
      {"GPKI_SignData", 0xF,
       [&](auto f, auto o, auto, auto) { return c->GPKI_SignData(pin, data, none, f, 0, o); }},
      {"GPKI_SignDataUpdate", 0xF,
       [&](auto f, auto o, auto, auto) { return c->GPKI_SignDataUpdate(data, none, f, 0, o); }},
      {"GPKI_PureSign", 0x2,
       [&](auto f, auto o, auto, auto) { return c->GPKI_PureSign(pin, data, none, f, 0, o); }},
      {"CryptCertGetSignatureAlgorithm", 0x1,
       [&](auto f, auto o, auto, auto) { return c->CryptCertGetSignatureAlgorithm(cert, f, o); }},
      {"CryptSignatureGetAlgorithm", 0x1,
       [&](auto f, auto o, auto, auto) { return c->CryptSignatureGetAlgorithm(data, f, 0, o); }},
      {"GPKI_SignInitLogin", 0,
       [&](auto f, auto, auto i, auto) { return c->GPKI_SignInitLogin(pin, f, i); }},
      {"GPKI_DetectCard", 0x1,
       [&](auto f, auto, auto i, auto) { return c->GPKI_DetectCard(f, i); }},
      {"GPKI_CertGetSubjectDirectoryAttrs", 0,
       [&](auto f, auto o, auto,
           auto) { return c->GPKI_CertGetSubjectDirectoryAttrs(cert, none, f, o); }},
      {"CryptCertGetExtension", 0,
       [&](auto f, auto o, auto, auto) { return c->CryptCertGetExtension(cert, f, o); }},
  };
  // Runs one call with the given flags, frees whatever it handed out, and returns only the
  // HRESULT.
  auto answer = [&](const Case& check, std::int32_t flags) {
    BSTR out = nullptr;
    std::int32_t number = 0;
    com::VARIANT variant;
    com::variantInit(&variant);
    HRESULT result = check.call(flags, &out, &number, &variant);
    com::sysFreeString(out);
    com::variantClear(&variant);
    return result;
  };
  for (const Case& check : cases) {
    SCOPED_TRACE(check.method);
    // -1 and INT32_MIN, the value with only the sign bit set, are refused by every method,
    // including the counts.
    std::vector<std::int32_t> refused = {-1, INT32_MIN};
    if (check.allowed != kAnyCount) {
      // Each single bit from 0x1 to 0x100 that lies outside the set is refused. For example, 0x1
      // refuses 0x2 through 0x100, eight bits, and 0xF refuses 0x10 through 0x100.
      for (std::int32_t bit = 0x1; bit <= 0x100; bit <<= 1) {
        if ((check.allowed & bit) == 0) refused.push_back(bit);
      }
    }
    for (std::int32_t flags : refused) {
      EXPECT_EQ(answer(check, flags), hresultOf(kBadFlag)) << "flags " << flags;
      EXPECT_EQ(crypt_.lastError(), kBadFlag) << "flags " << flags;
    }
    // The whole set is passed at once, or 7 for counts. The call may still fail for other reasons,
    // so only kBadFlag is ruled out.
    std::int32_t accepted = check.allowed == kAnyCount ? 7 : check.allowed;
    answer(check, accepted);
    EXPECT_NE(crypt_.lastError(), kBadFlag) << "flags " << accepted;
  }
}

// The template is an enveloped signature over the whole document (URI=""), with empty DigestValue,
// SignatureValue and X509Data left for the component to fill. %ID% and %EXTRA% are placeholders.
constexpr char kTemplate[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Order xmlns="urn:example:order">
  <Item qty="2">Caf&#233; au lait</Item>
  <Signature xmlns="http://www.w3.org/2000/09/xmldsig#" Id="%ID%">
    <SignedInfo>
      <CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>
      <SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>
      <Reference URI="">
        <Transforms>
          <Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>
        </Transforms>
        <DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>
        <DigestValue></DigestValue>
      </Reference>%EXTRA%
    </SignedInfo>
    <SignatureValue/>
    <KeyInfo><X509Data/></KeyInfo>
  </Signature>
</Order>
)";

// Only the first occurrence of each placeholder is replaced. The lengths 4 and 7 are those of
// "%ID%" and "%EXTRA%".
std::string xmlTemplate(const std::string& id, const std::string& extra = "") {
  std::string xml = kTemplate;
  xml.replace(xml.find("%ID%"), 4, id);
  xml.replace(xml.find("%EXTRA%"), 7, extra);
  return xml;
}

class ComponentXmlTest : public ComponentTest {
 protected:
  // xmlsec1's verdict on a signed document, with the demo CA trusted.
  bool xmlsecVerifies(const std::string& xml) {
    // The counter gives each verification its own file name within a fixture. xmlsec1's output
    // goes to one file that each run overwrites.
    std::string file = gToken->path() + "/verify-" + std::to_string(++files_) + ".xml";
    std::ofstream(file, std::ios::binary) << xml;
    // Detached references resolve against the working folder.
    auto process = platform::ChildProcess::start(
        "/bin/sh",
        {"-c", "cd '" + gToken->path() + "' && exec /usr/bin/xmlsec1 --verify --trusted-pem '" +
                   gToken->caFile() + "' '" + file + "'"},
        {}, gToken->path() + "/xmlsec-output.txt");
    // Only exit status 0 counts as verified. A process that cannot start, or yields no status,
    // counts as not verified.
    if (!process) return false;
    std::optional<int> status = process->wait(60000);
    return status && *status == 0;
  }
  int files_ = 0;
};

TEST_F(ComponentXmlTest, SignedTemplatesVerifyWithXmlsec) {
  // The XML checks need xmlsec1 at this fixed path and fail at once without it.
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/xmlsec1"));
  std::string xml = xmlTemplate("sig-1");
  auto signedXml = textOf([&](BSTR* out) {
    return crypt_->GPKI_XMLSignTemplate(Text(kTokenPin), Text(xml), Text("sig-1"), 0, out);
  });
  ASSERT_TRUE(signedXml) << lastError_;
  // The signed document must embed the signer's certificate inside X509Data.
  EXPECT_NE(signedXml->find("<X509Certificate>MII"), std::string::npos);
  EXPECT_TRUE(xmlsecVerifies(*signedXml));

  // Digests first, signature later (with the login of the first call).
  auto digested = textOf(
      [&](BSTR* out) { return crypt_->GPKI_XMLCalcTemplateDigest(Text(xml), Text(""), out); });
  // The digest step needs no PIN and fills DigestValue, so the empty element must be gone.
  ASSERT_TRUE(digested);
  EXPECT_EQ(digested->find("<DigestValue></DigestValue>"), std::string::npos);
  // This signs the digested template with no PIN, using the login from the GPKI_XMLSignTemplate
  // call above.
  auto late = textOf([&](BSTR* out) {
    return crypt_->GPKI_XMLSignTemplateDigestUpdate(Text(*digested), Text("sig-1"), 0, out);
  });
  ASSERT_TRUE(late) << lastError_;
  EXPECT_TRUE(xmlsecVerifies(*late));
  // The digest-taking signer refuses a template whose DigestValue is still empty, with
  // kXmlNoDigest.
  EXPECT_FALSE(textOf([&](BSTR* out) {
    return crypt_->GPKI_XMLSignTemplateDigest(Text(kTokenPin), Text(xml), Text(""), 0, out);
  }));
  EXPECT_EQ(lastError_, kXmlNoDigest);

  // A detached file found in the reference folders, file to file.
  std::string refs = gToken->path() + "/refs";
  // The reference folder holds the detached attachment that the template's second Reference names.
  std::filesystem::create_directories(refs);
  std::ofstream(refs + "/attachment.txt") << "attached bytes";
  // If any folder in the ';'-separated list is missing, the whole list is refused with 5006. The
  // next call sets the valid folder alone.
  ASSERT_EQ(crypt_->SetXMLReferenceDirs(Text("/nonexistent;" + refs)), hresultOf(5006));
  ASSERT_EQ(crypt_->SetXMLReferenceDirs(Text(refs)), com::S_OK);
  std::string in = gToken->path() + "/in.xml", out = gToken->path() + "/out.xml";
  // The extra Reference has no transforms and an empty DigestValue, so its digest is taken over
  // the attachment file's bytes.
  std::ofstream(in) << xmlTemplate(
      "sig-2",
      "\n      <Reference URI=\"attachment.txt\"><DigestMethod "
      "Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><DigestValue/></Reference>");
  auto written = intOf([&](auto* result) {
    return crypt_->GPKI_XMLSignTemplateFile2File(Text(kTokenPin), Text(in), Text(out),
                                                 Text("sig-2"), 0, result);
  });
  ASSERT_TRUE(written) << lastError_;
  std::ifstream file(out, std::ios::binary);
  std::string outText((std::istreambuf_iterator<char>(file)), {});
  // The returned number equals the size in bytes of the file written.
  EXPECT_EQ(static_cast<std::size_t>(*written), outText.size());
  // xmlsec1 resolves the detached reference relative to the document.
  std::filesystem::copy_file(refs + "/attachment.txt", gToken->path() + "/attachment.txt");
  // The attachment is copied next to the document for xmlsec1, while the component found it in the
  // reference folder.
  EXPECT_TRUE(xmlsecVerifies(outText));
  // out.xml exists now, so signing file to file again is refused with kFileExists.
  EXPECT_FALSE(intOf([&](auto* result) {
    return crypt_->GPKI_XMLSignTemplateFile2File(Text(kTokenPin), Text(in), Text(out),
                                                 Text("sig-2"), 0, result);
  }));
  EXPECT_EQ(lastError_, kFileExists);
}

// Entities the template declares itself are expanded before the digests, so the signature covers
// the text a reader sees, and an independent verifier agrees.
TEST_F(ComponentXmlTest, InternalEntitiesAreExpandedAndSigned) {
  // The internal DTD declares co with the character reference &#38;, which becomes '&' when the
  // entity is declared. co's text is therefore "Quillmark & Co", written back out as "&amp;".
  std::string xml = xmlTemplate("sig-dtd");
  xml.insert(xml.find("<Order"),
             "<!DOCTYPE Order [\n  <!ENTITY co \"Quillmark &#38;amp; Co\">\n"
             "  <!ENTITY unit \"cups\">\n]>\n");
  // 17 is the length of "Caf&#233; au lait", and 7 the length of qty="2". Entities are placed in
  // both element text and an attribute.
  xml.replace(xml.find("Caf&#233; au lait"), 17, "&co; sells &unit;");
  xml.replace(xml.find("qty=\"2\""), 7, "qty=\"2 &unit;\"");
  auto signedXml = textOf([&](BSTR* out) {
    return crypt_->GPKI_XMLSignTemplate(Text(kTokenPin), Text(xml), Text("sig-dtd"), 0, out);
  });
  ASSERT_TRUE(signedXml) << lastError_;
  // The output holds the expanded text, so the digest covers what a reader sees rather than the
  // entity references.
  EXPECT_NE(signedXml->find("Quillmark &amp; Co sells cups"), std::string::npos) << *signedXml;
  EXPECT_NE(signedXml->find("qty=\"2 cups\""), std::string::npos);
  EXPECT_TRUE(xmlsecVerifies(*signedXml));
}

TEST_F(ComponentXmlTest, BadTemplatesFail) {
  struct Case {
    std::string xml;
    const char* signId;
    int error;
  };
  // Rows cover no Signature element and a Signature whose Id does not match (both 5002), unclosed
  // XML (5001), an empty template (1001), and external or undeclared entities (5009). The bomb
  // would expand to 40 × 10^7 = 400,000,000 characters and fails as a parse error.
  const Case cases[] = {
      {"<Order><Item/></Order>", "", kXmlNoSignature},
      {xmlTemplate("sig-1"), "other-id", kXmlNoSignature},
      {"<Order><Item></Order>", "", kXmlParse},
      {"", "", kMissingParameter},
      // External entities are never loaded, whatever the template around them.
      {"<!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><d>&x;</d>", "", kXmlEntity},
      {"<!DOCTYPE d [<!ENTITY % p SYSTEM \"http://127.0.0.1:9/x.dtd\"> %p;]><d/>", "", kXmlEntity},
      {"<!DOCTYPE d SYSTEM \"/etc/passwd\"><d>&undeclared;</d>", "", kXmlEntity},
      // An expansion bomb stays refused.
      {"<!DOCTYPE d [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">"
       "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c "
       "\"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
       "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e "
       "\"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
       "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g "
       "\"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">"
       "<!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">]><d>&h;</d>",
       "", kXmlParse},
  };
  // Every case uses the right PIN, so each failure comes from the template, not from the login.
  for (const Case& check : cases) {
    SCOPED_TRACE(check.xml);
    EXPECT_FALSE(textOf([&](BSTR* out) {
      return crypt_->GPKI_XMLSignTemplate(Text(kTokenPin), Text(check.xml), Text(check.signId), 0,
                                          out);
    }));
    EXPECT_EQ(lastError_, check.error);
  }
  // A template file that does not exist fails with 5006, the same value as a missing reference
  // folder.
  EXPECT_FALSE(textOf([&](BSTR* out) {
    return crypt_->GPKI_XMLSignTemplateFile(Text(kTokenPin), Text("/etc/shadow-missing"), Text(""),
                                            0, out);
  }));
  EXPECT_EQ(lastError_, 5006);
}

TEST_F(ComponentTest, BadInputFailsWithALastErrorAndNoOutput) {
  // The good certificate is the base for the damaged inputs below, so it must exist first.
  std::string good = firstCertificate();
  ASSERT_FALSE(good.empty());
  std::string der = decodeBase64(good);
  struct Case {
    const char* what;
    std::string cert;
    int error;
  };
  // The "truncated" and "trailing bytes" rows damage real DER, so only the DER check can reject
  // them. "huge" is valid Base64 characters, 400,000 of them, and must fail as kTooLarge.
  const Case cases[] = {
      {"empty", "", kMissingParameter},
      {"not Base64", "MII*not base64*", kNotBase64},
      {"Base64, not DER", tool::base64Encode("hello world"), kNotCertificate},
      {"truncated", tool::base64Encode(der.substr(0, der.size() / 2)), kNotCertificate},
      {"trailing bytes", tool::base64Encode(der + "xx"), kNotCertificate},
      {"huge", std::string(400000, 'A'), kTooLarge},
      {"PEM without end", "-----BEGIN CERTIFICATE-----\n" + good, kNotCertificate},
  };
  // Each input goes to two methods, which must report the same error value.
  for (const Case& check : cases) {
    EXPECT_FALSE(textOf([&](BSTR* out) {
      return crypt_->CAPICertGetSubject(Text(check.cert), 0, out);
    })) << check.what;
    EXPECT_EQ(lastError_, check.error) << check.what;
    // The same certificate checks apply when encrypting, so a bad recipient fails before any
    // encryption output.
    EXPECT_FALSE(textOf([&](BSTR* out) {
      return crypt_->GPKI_EncryptByCert(Text(check.cert), Text("data"), 0, out);
    })) << check.what;
    EXPECT_EQ(lastError_, check.error) << check.what;
  }
  // PEM is accepted as well.
  EXPECT_TRUE(textOf([&](BSTR* out) {
    // A complete PEM block with both markers is accepted, unlike the case above without the end
    // marker.
    return crypt_->CAPICertGetSubject(
        Text("-----BEGIN CERTIFICATE-----\n" + good + "\n-----END CERTIFICATE-----\n"), 0, out);
  }));

  // Base64 helpers and code pages.
  EXPECT_EQ(textOf([&](BSTR* out) {
              // With 950, the UTF-8 text becomes four CP950 bytes before encoding. The decode
              // below converts them back to the same UTF-8.
              return crypt_->GPKI_Base64Encode(Text("\xE4\xB8\xAD\xE6\x96\x87"), Text("950"), out);
            }),
            "pKSk5Q==");
  EXPECT_EQ(textOf([&](BSTR* out) {
              return crypt_->GPKI_Base64Decode(Text("pKSk5Q=="), Text("950"), out);
            }),
            "\xE4\xB8\xAD\xE6\x96\x87");
  // 99999 is no known code page, so it fails as kCodePage.
  EXPECT_FALSE(
      textOf([&](BSTR* out) { return crypt_->GPKI_Base64Encode(Text("x"), Text("99999"), out); }));
  EXPECT_EQ(lastError_, kCodePage);
  // "////" decodes to three 0xFF bytes, which are not valid UTF-8, so converting them from 65001
  // fails.
  EXPECT_FALSE(textOf([&](BSTR* out) {
    return crypt_->GPKI_Base64Decode(Text("////"), Text("65001"), out);  // not UTF-8
  }));
  EXPECT_EQ(lastError_, kConversion);
  // Four characters are needed per Base64 group. "abc" has three, so it fails as kNotBase64.
  EXPECT_FALSE(
      textOf([&](BSTR* out) { return crypt_->GPKI_Base64Decode(Text("abc"), Text(""), out); }));
  EXPECT_EQ(lastError_, kNotBase64);
  // An unknown code page is refused and leaves the default as it was. 950 then becomes the
  // default.
  EXPECT_EQ(crypt_->SetCodePage(99999), hresultOf(kCodePage));
  EXPECT_EQ(crypt_->SetCodePage(950), com::S_OK);
  // A null code page uses the default of 950, so the one character encodes as two bytes, "pKQ=".
  EXPECT_EQ(textOf([&](BSTR* out) {
              return crypt_->GPKI_Base64Encode(Text("\xE4\xB8\xAD"), nullptr, out);
            }),
            "pKQ=");

  // PINs, slots, flags.
  EXPECT_FALSE(intOf([&](auto* out) { return crypt_->GPKI_VerifyPIN(nullptr, 0, out); }));
  // A null PIN is treated like an empty one.
  EXPECT_EQ(lastError_, kPinEmpty);
  // The token has a single slot, so 5 and -1 are out of range and only 0 is accepted.
  EXPECT_FALSE(intOf([&](auto* out) { return crypt_->GPKI_SetReaderSlot(0, 5, out); }));
  EXPECT_EQ(lastError_, kSlotRange);
  EXPECT_FALSE(intOf([&](auto* out) { return crypt_->GPKI_SetReaderSlot(0, -1, out); }));
  EXPECT_EQ(lastError_, kSlotRange);
  EXPECT_EQ(intOf([&](auto* out) { return crypt_->GPKI_SetReaderSlot(0, 0, out); }), 0);
  // 7 holds bits outside GetVersion's set of 0x1, so it is refused with kBadFlag. Flag 0 gives the
  // version text.
  EXPECT_FALSE(textOf([&](BSTR* out) { return crypt_->GetVersion(7, out); }));
  EXPECT_EQ(lastError_, kBadFlag);
  EXPECT_EQ(textOf([&](BSTR* out) { return crypt_->GetVersion(0, out); }), "1.0.0");
  // Valid Base64 that is not a signature fails as kBadData.
  EXPECT_FALSE(textOf([&](BSTR* out) {
    return crypt_->CryptSignatureGetAlgorithm(Text(tool::base64Encode("junk")), 0, 0, out);
  }));
  EXPECT_EQ(lastError_, kBadData);
  // With both texts null, the call fails as kNotPresent rather than as a missing parameter.
  EXPECT_FALSE(
      textOf([&](BSTR* out) { return crypt_->GPKI_GetAttributeCert(nullptr, nullptr, 0, out); }));
  EXPECT_EQ(lastError_, kNotPresent);
  // SetDialogString succeeds and reports 0.
  EXPECT_EQ(intOf([&](auto* out) { return crypt_->SetDialogString(1, 2, Text("PIN:"), out); }), 0);
}

}  // namespace
}  // namespace qm::test
