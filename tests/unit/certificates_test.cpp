#include "util/certificates.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/key_provider.h"
#include "server/key_seal.h"

namespace qm::server {
namespace {

struct CrtDeleter {
  void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
};
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter>;

struct ConstraintsDeleter {
  void operator()(gnutls_x509_name_constraints_t nc) const {
    gnutls_x509_name_constraints_deinit(nc);
  }
};
using Constraints =
    std::unique_ptr<std::remove_pointer_t<gnutls_x509_name_constraints_t>, ConstraintsDeleter>;

gnutls_datum_t datum(std::string_view text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned>(text.size())};
}

Crt importCrt(const char* pem) {
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) != 0) return nullptr;
  Crt owner(crt);
  const gnutls_datum_t data = datum(pem);
  if (gnutls_x509_crt_import(crt, &data, GNUTLS_X509_FMT_PEM) != 0) return nullptr;
  return owner;
}

std::time_t utc(std::chrono::year_month_day day, std::chrono::seconds time = {}) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             (std::chrono::sys_days{day} + time).time_since_epoch())
      .count();
}

std::set<std::string> keyPurposes(gnutls_x509_crt_t crt) {
  std::set<std::string> oids;
  for (unsigned i = 0;; ++i) {
    char oid[128];
    std::size_t size = sizeof oid;
    if (gnutls_x509_crt_get_key_purpose_oid(crt, i, oid, &size, nullptr) < 0) return oids;
    oids.insert(oid);
  }
}

// Subject alternative names as "DNS:..." and "IP:<hex bytes>".
std::vector<std::string> altNames(gnutls_x509_crt_t crt) {
  std::vector<std::string> names;
  for (unsigned i = 0;; ++i) {
    unsigned char value[256];
    std::size_t size = sizeof value;
    const int type = gnutls_x509_crt_get_subject_alt_name(crt, i, value, &size, nullptr);
    if (type < 0) return names;
    std::string text = type == GNUTLS_SAN_DNSNAME     ? "DNS:"
                       : type == GNUTLS_SAN_IPADDRESS ? "IP:"
                                                      : "?:";
    if (type == GNUTLS_SAN_IPADDRESS) {
      for (std::size_t b = 0; b < size; ++b) text += std::to_string(value[b]) + ".";
    } else {
      text.append(reinterpret_cast<const char*>(value), size);
    }
    names.push_back(text);
  }
}

std::string keyId(gnutls_x509_crt_t crt) {
  unsigned char id[64];
  std::size_t size = sizeof id;
  if (gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA256, id, &size) != 0) return {};
  return std::string(reinterpret_cast<const char*>(id), size);
}

std::string keyId(const Secret& pem) {
  gnutls_x509_privkey_t key = nullptr;
  if (gnutls_x509_privkey_init(&key) != 0) return {};
  std::string result;
  const gnutls_datum_t data = datum({pem.c_str(), pem.size()});
  unsigned char id[64];
  std::size_t size = sizeof id;
  if (gnutls_x509_privkey_import(key, &data, GNUTLS_X509_FMT_PEM) == 0 &&
      gnutls_x509_privkey_get_key_id(key, GNUTLS_KEYID_USE_SHA256, id, &size) == 0) {
    result.assign(reinterpret_cast<const char*>(id), size);
  }
  gnutls_x509_privkey_deinit(key);
  return result;
}

// The credential load the listeners perform; it refuses a key that does not fit the certificate.
int loadCredentials(const char* certificate, const Secret& key) {
  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) != 0) return -1;
  const gnutls_datum_t cert = datum(certificate);
  const gnutls_datum_t pem = datum({key.c_str(), key.size()});
  const int rc = gnutls_certificate_set_x509_key_mem(credentials, &cert, &pem, GNUTLS_X509_FMT_PEM);
  gnutls_certificate_free_credentials(credentials);
  return rc;
}

struct Family {
  const char* name;
  const char* server;
  const char* root;
  const char* otherRoot;
  gnutls_pk_algorithm_t algorithm;
  unsigned serverBits;
  unsigned rootBits;
  gnutls_sign_algorithm_t signature;
};

const Family kFamilies[] = {
    {"ECDSA", kEcdsaServerCertificate, kEccRootCertificate, kRsaRootCertificate, GNUTLS_PK_ECDSA,
     384, 256, GNUTLS_SIGN_ECDSA_SHA256},
    {"RSA", kRsaServerCertificate, kRsaRootCertificate, kEccRootCertificate, GNUTLS_PK_RSA, 4096,
     4096, GNUTLS_SIGN_RSA_SHA256},
};

constexpr unsigned kTimelessHighProfile = GNUTLS_VERIFY_DISABLE_TIME_CHECKS |
                                          GNUTLS_VERIFY_DISABLE_TRUSTED_TIME_CHECKS |
                                          GNUTLS_PROFILE_TO_VFLAGS(GNUTLS_PROFILE_HIGH);

TEST(Certificates, PemTextsHaveTheStoredLayout) {
  for (const char* pem :
       {kEccRootCertificate, kRsaRootCertificate, kEcdsaServerCertificate, kRsaServerCertificate}) {
    std::string_view text(pem);
    ASSERT_TRUE(text.starts_with("\n-----BEGIN CERTIFICATE-----\n")) << text;
    ASSERT_TRUE(text.ends_with("\n-----END CERTIFICATE-----\n")) << text;
    text.remove_prefix(std::strlen("\n-----BEGIN CERTIFICATE-----\n"));
    text.remove_suffix(std::strlen("-----END CERTIFICATE-----\n"));
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      ASSERT_NE(end, std::string_view::npos);
      ASSERT_LE(end, 64u);
      if (end < 64) {
        EXPECT_EQ(end + 1, text.size()) << "short line before the last one";
      }
      text.remove_prefix(end + 1);
    }
  }
  ASSERT_EQ(kRootCertificates.size(), 2u);
  EXPECT_STREQ(kRootCertificates[0].name, "ECC");
  EXPECT_EQ(kRootCertificates[0].pem, kEccRootCertificate);
  EXPECT_STREQ(kRootCertificates[1].name, "RSA");
  EXPECT_EQ(kRootCertificates[1].pem, kRsaRootCertificate);
}

TEST(Certificates, ServerCertificateIsIssuedByItsRootForTheLoopbackNames) {
  using namespace std::chrono;
  for (const Family& family : kFamilies) {
    SCOPED_TRACE(family.name);
    Crt server = importCrt(family.server);
    Crt root = importCrt(family.root);
    Crt otherRoot = importCrt(family.otherRoot);
    ASSERT_TRUE(server && root && otherRoot);

    gnutls_x509_crt_t roots[] = {root.get()};
    unsigned status = ~0u;
    ASSERT_EQ(gnutls_x509_crt_verify(server.get(), roots, 1, kTimelessHighProfile, &status), 0);
    EXPECT_EQ(status, 0u);
    roots[0] = otherRoot.get();
    ASSERT_EQ(gnutls_x509_crt_verify(server.get(), roots, 1, kTimelessHighProfile, &status), 0);
    EXPECT_NE(status, 0u) << "verifies against the root of the other key type";

    unsigned bits = 0;
    EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(server.get(), &bits), family.algorithm);
    EXPECT_EQ(bits, family.serverBits);
    EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(server.get()), family.signature);

    EXPECT_EQ(gnutls_x509_crt_get_activation_time(server.get()), utc(2023y / November / 1));
    EXPECT_EQ(gnutls_x509_crt_get_expiration_time(server.get()),
              utc(2028y / October / 31, hours(23) + minutes(59) + seconds(59)));

    EXPECT_EQ(altNames(server.get()), (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1."}));
    for (const char* name : {"localhost", "127.0.0.1"}) {
      EXPECT_NE(gnutls_x509_crt_check_hostname(server.get(), name), 0u) << name;
    }
    for (const char* name : {"example.com", "127.0.0.2", "localhost.example.com"}) {
      EXPECT_EQ(gnutls_x509_crt_check_hostname(server.get(), name), 0u) << name;
    }
    EXPECT_TRUE(keyPurposes(server.get()).contains(GNUTLS_KP_TLS_WWW_SERVER));
    EXPECT_EQ(gnutls_x509_crt_get_ca_status(server.get(), nullptr), 0);
  }
}

TEST(Certificates, RootsAreSelfSignedCasOnlyForLoopbackNames) {
  using namespace std::chrono;
  Crt ecc = importCrt(kEccRootCertificate);
  Crt rsa = importCrt(kRsaRootCertificate);
  ASSERT_TRUE(ecc && rsa);
  gnutls_datum_t eccSubject{}, rsaSubject{};
  ASSERT_EQ(gnutls_x509_crt_get_raw_dn(ecc.get(), &eccSubject), 0);
  ASSERT_EQ(gnutls_x509_crt_get_raw_dn(rsa.get(), &rsaSubject), 0);
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(eccSubject.data), eccSubject.size),
            std::string_view(reinterpret_cast<char*>(rsaSubject.data), rsaSubject.size));
  gnutls_free(eccSubject.data);
  gnutls_free(rsaSubject.data);

  for (const Family& family : kFamilies) {
    SCOPED_TRACE(family.name);
    Crt root = importCrt(family.root);
    Crt server = importCrt(family.server);
    ASSERT_TRUE(root && server);

    gnutls_x509_crt_t self[] = {root.get()};
    unsigned status = ~0u;
    ASSERT_EQ(gnutls_x509_crt_verify(root.get(), self, 1, kTimelessHighProfile, &status), 0);
    EXPECT_EQ(status, 0u);
    EXPECT_NE(gnutls_x509_crt_check_issuer(root.get(), root.get()), 0u);
    EXPECT_NE(gnutls_x509_crt_check_issuer(server.get(), root.get()), 0u);

    unsigned bits = 0;
    EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(root.get(), &bits), family.algorithm);
    EXPECT_EQ(bits, family.rootBits);
    // SHA-256 on both roots: no SHA-1 anywhere in the chain.
    EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(root.get()), family.signature);

    // Subject attributes in the order country, common name, organisation, unit.
    std::vector<std::string> oids;
    for (unsigned i = 0;; ++i) {
      char oid[128];
      std::size_t size = sizeof oid;
      if (gnutls_x509_crt_get_dn_oid(root.get(), i, oid, &size) < 0) break;
      oids.push_back(oid);
    }
    EXPECT_EQ(oids,
              (std::vector<std::string>{GNUTLS_OID_X520_COUNTRY_NAME, GNUTLS_OID_X520_COMMON_NAME,
                                        GNUTLS_OID_X520_ORGANIZATION_NAME,
                                        GNUTLS_OID_X520_ORGANIZATIONAL_UNIT_NAME}));

    unsigned critical = 0, ca = 0;
    int pathLength = 0;
    EXPECT_GT(gnutls_x509_crt_get_basic_constraints(root.get(), &critical, &ca, &pathLength), 0);
    EXPECT_EQ(critical, 1u);
    EXPECT_EQ(pathLength, -1);
    unsigned usage = 0;
    ASSERT_EQ(gnutls_x509_crt_get_key_usage(root.get(), &usage, nullptr), 0);
    for (unsigned bit :
         {GNUTLS_KEY_DIGITAL_SIGNATURE, GNUTLS_KEY_NON_REPUDIATION, GNUTLS_KEY_DATA_ENCIPHERMENT,
          GNUTLS_KEY_KEY_AGREEMENT, GNUTLS_KEY_KEY_CERT_SIGN, GNUTLS_KEY_CRL_SIGN}) {
      EXPECT_NE(usage & bit, 0u) << bit;
    }
    EXPECT_EQ(keyPurposes(root.get()),
              (std::set<std::string>{GNUTLS_KP_TLS_WWW_SERVER, GNUTLS_KP_TLS_WWW_CLIENT}));
    EXPECT_EQ(altNames(root.get()), std::vector<std::string>{"DNS:localhost"});

    gnutls_x509_name_constraints_t raw = nullptr;
    ASSERT_EQ(gnutls_x509_name_constraints_init(&raw), 0);
    Constraints constraints(raw);
    critical = 0;
    ASSERT_EQ(gnutls_x509_crt_get_name_constraints(root.get(), raw, 0, &critical), 0);
    EXPECT_EQ(critical, 1u);
    const struct {
      unsigned type;
      std::string_view name;
      bool allowed;
    } names[] = {
        {GNUTLS_SAN_DNSNAME, "localhost", true},
        {GNUTLS_SAN_DNSNAME, "example.com", false},
        {GNUTLS_SAN_DNSNAME, "localhost.example.com", false},
        {GNUTLS_SAN_IPADDRESS, std::string_view("\x7f\0\0\x01", 4), true},
        {GNUTLS_SAN_IPADDRESS, std::string_view("\x7f\0\0\x02", 4), false},
        {GNUTLS_SAN_IPADDRESS, std::string_view("\xc0\xa8\x01\x01", 4), false},
        {GNUTLS_SAN_IPADDRESS, std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16), true},
        {GNUTLS_SAN_IPADDRESS, std::string_view("\xfe\x80\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16),
         false},
    };
    for (const auto& entry : names) {
      const gnutls_datum_t name = datum(entry.name);
      EXPECT_EQ(gnutls_x509_name_constraints_check(
                    raw, static_cast<gnutls_x509_subject_alt_name_t>(entry.type), &name) != 0,
                entry.allowed)
          << entry.type << " " << entry.name.size();
    }
    for (auto type : {GNUTLS_SAN_DNSNAME, GNUTLS_SAN_IPADDRESS}) {
      EXPECT_NE(gnutls_x509_name_constraints_check_crt(raw, type, server.get()), 0u);
    }
  }
}

TEST(Certificates, OsFlagsChooseTheCertificate) {
  const struct {
    std::uint32_t flags;
    ServerKeyType type;
  } cases[] = {
      {0, ServerKeyType::kRsa},               // unidentified system
      {0x1, ServerKeyType::kRsa},             // oldest supported system
      {0x1 | 0x200000, ServerKeyType::kRsa},  // ... on 64 bit
      {0x2, ServerKeyType::kEcdsa},           // any later system
      {0x10000, ServerKeyType::kEcdsa},       // Linux
      {0x10000 | 0x200000, ServerKeyType::kEcdsa},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serverKeyType(c.flags), c.type) << c.flags;
  }
  EXPECT_EQ(serverCertificate(ServerKeyType::kRsa), kRsaServerCertificate);
  EXPECT_EQ(serverCertificate(ServerKeyType::kEcdsa), kEcdsaServerCertificate);
}

TEST(KeyProvider, GivesAFreshKeyOfTheChosenCertificateAndWipesItOnRelease) {
  for (std::uint32_t flags : {0u, 0x1u, 0x10000u | 0x200000u}) {
    SCOPED_TRACE(flags);
    const char* certificate = serverCertificate(serverKeyType(flags));
    Crt crt = importCrt(certificate);
    ASSERT_TRUE(crt);

    auto key = provideServerKey(flags);
    ASSERT_TRUE(key.has_value());
    ASSERT_NE(key->c_str(), nullptr);
    EXPECT_EQ(std::strlen(key->c_str()), key->size());
    EXPECT_TRUE(std::string_view(key->c_str()).starts_with("-----BEGIN "));
    EXPECT_EQ(keyId(*key), keyId(crt.get()));
    EXPECT_GE(loadCredentials(certificate, *key), 0);

    auto second = provideServerKey(flags);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->c_str(), key->c_str());
    EXPECT_STREQ(second->c_str(), key->c_str());

    const char* bytes = key->c_str();
    const std::size_t size = key->size();
    key->clear();
    for (std::size_t i = 0; i <= size; ++i) ASSERT_EQ(bytes[i], '\0') << "byte " << i;
    EXPECT_NE(second->c_str()[0], '\0') << "wiping one copy touched the other";
  }
}

TEST(KeySeal, RoundTripsAndRefusesDamagedInput) {
  const std::array<unsigned char, kSealNonceSize> nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::array<unsigned char, kSealNonceSize> otherNonce = nonce;
  otherNonce[0] ^= 1;
  const std::string_view text = "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n";

  const std::vector<unsigned char> sealed = sealText(text, nonce);
  ASSERT_GT(sealed.size(), text.size());
  const std::string_view sealedText(reinterpret_cast<const char*>(sealed.data()), sealed.size());
  EXPECT_EQ(sealedText.find("PRIVATE"), std::string_view::npos);

  auto opened = unsealText(sealed, nonce);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string_view(opened->c_str(), opened->size()), text);

  EXPECT_FALSE(unsealText(sealed, otherNonce).has_value());
  for (std::size_t at : {std::size_t{0}, text.size() / 2, sealed.size() - 1}) {
    std::vector<unsigned char> damaged = sealed;
    damaged[at] ^= 0x40;
    EXPECT_FALSE(unsealText(damaged, nonce).has_value()) << "byte " << at;
  }
  EXPECT_FALSE(unsealText(std::span(sealed).first(16), nonce).has_value());
  EXPECT_FALSE(unsealText({}, nonce).has_value());
}

}  // namespace
}  // namespace qm::server
