/*
 * Tests the certificate set code against GnuTLS, working on a lazily built shared set of two roots
 * and two server certificates. Two threads race to make that set once, in a private temporary
 * folder, and each test then reads those files back. Helpers import PEM text into owned GnuTLS
 * objects and pull out key purposes, alternative names and SHA-256 key IDs, so tests can compare
 * certificates and keys. The fixture removes the whole temporary tree after the suite. Tests that
 * spoil files or places work in their own folders beside the set and remove them at the end.
 */
#include "util/certificates.h"
#include "util/gnutls_owners.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qm::server {
namespace {

using tls::Constraints;
using tls::Crt;
using tls::datum;

// Returns null when init or import fails. The Crt owner is made before the import, so the handle
// is also released on that early return.
Crt importCrt(const std::string& pem) {
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) != 0) return nullptr;
  Crt owner(crt);
  const gnutls_datum_t data = datum(pem);
  if (gnutls_x509_crt_import(crt, &data, GNUTLS_X509_FMT_PEM) != 0) return nullptr;
  return owner;
}

// Collects extended key usage OIDs by index until GnuTLS reports an error, which also ends the
// loop at the first index past the last purpose. A set makes their order irrelevant.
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
    // The return value is the name type; it turns negative once the index passes the last name,
    // which ends the loop.
    const int type = gnutls_x509_crt_get_subject_alt_name(crt, i, value, &size, nullptr);
    if (type < 0) return names;
    std::string text = type == GNUTLS_SAN_DNSNAME     ? "DNS:"
                       : type == GNUTLS_SAN_IPADDRESS ? "IP:"
                                                      : "?:";
    if (type == GNUTLS_SAN_IPADDRESS) {
      // Each address byte is written in decimal followed by a dot, so the loopback address comes
      // out as "127.0.0.1." and the expectations include that trailing dot.
      for (std::size_t b = 0; b < size; ++b) text += std::to_string(value[b]) + ".";
    } else {
      text.append(reinterpret_cast<const char*>(value), size);
    }
    names.push_back(text);
  }
}

// Returns the SHA-256 key ID of the certificate's public key, or an empty string on failure, in
// the same form as the private-key overload below.
std::string keyId(gnutls_x509_crt_t crt) {
  unsigned char id[64];
  std::size_t size = sizeof id;
  if (gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA256, id, &size) != 0) return {};
  return std::string(reinterpret_cast<const char*>(id), size);
}

// Parses the PEM private key and derives the same SHA-256 key ID, so equal IDs mean the key
// belongs to the certificate. Returns empty on any failure, and the key object is freed on every
// path after init.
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
int loadCredentials(const std::string& certificate, const Secret& key) {
  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) != 0) return -1;
  const gnutls_datum_t cert = datum(certificate);
  const gnutls_datum_t pem = datum({key.c_str(), key.size()});
  // GnuTLS refuses here a key whose public half does not match the certificate; its negative code
  // is passed through unchanged.
  const int rc = gnutls_certificate_set_x509_key_mem(credentials, &cert, &pem, GNUTLS_X509_FMT_PEM);
  gnutls_certificate_free_credentials(credentials);
  return rc;
}

// One set for the whole suite, made by two threads at once as two programs starting together
// would: both must come back with the same set.
struct MadeSet {
  std::filesystem::path folder;
  std::string eccRoot, rsaRoot, ecdsaServer, rsaServer;
  // True only when both threads reported success and loaded identical, non-empty RSA keys.
  bool sameForBoth = false;
};

std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const MadeSet& madeSet() {
  // An immediately invoked lambda in a function-local static is built once, on the first call;
  // every later call and test gets the same object for the rest of the run.
  static const MadeSet set = [] {
    MadeSet made;
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path() /
                      ("quillmark-certs-" + std::to_string(random()) + std::to_string(random()));
    // Only base is created below; the state and certificates folders are left to
    // ensureCertificateSet, which the racing threads call.
    made.folder = base / "state" / "certificates";
    // Made only in a place of this user's (never straight in the shared /tmp).
    std::filesystem::create_directories(base);
    bool ok[2] = {false, false};
    std::string keys[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      // i is captured by value, so each thread writes only its own slot of ok and keys; the joins
      // below come before those slots are read.
      threads[i] = std::thread([&, i] {
        SetFault fault;
        ok[i] = ensureCertificateSet(made.folder.string(), fault);
        // Loading straight after making checks that each thread sees a complete set, whichever
        // thread wrote it.
        auto credentials = loadServerCredentials(made.folder.string(), ServerKeyType::kRsa, fault);
        if (credentials) keys[i] = credentials->key.get();
      });
    }
    for (auto& thread : threads) thread.join();
    // Two failed loads would leave two equal empty keys, hence the explicit non-empty check.
    made.sameForBoth = ok[0] && ok[1] && !keys[0].empty() && keys[0] == keys[1];
    // The files are read after both threads have ended, so they hold the final set; a missing file
    // yields an empty string.
    made.eccRoot = slurp(made.folder / "ecc-root.crt");
    made.rsaRoot = slurp(made.folder / "rsa-root.crt");
    made.ecdsaServer = slurp(made.folder / "ecdsa-server.crt");
    made.rsaServer = slurp(made.folder / "rsa-server.crt");
    return made;
  }();
  return set;
}

class CertificateSet : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    std::error_code ignored;
    // folder is base/state/certificates, so two parent_path calls reach base and remove the whole
    // tree; the error_code form keeps teardown from throwing.
    std::filesystem::remove_all(madeSet().folder.parent_path().parent_path(), ignored);
  }
};

// One row per key family. The string references point into the static set from madeSet, which
// outlives every Family.
struct Family {
  const char* name;
  const std::string& server;
  const std::string& root;
  const std::string& otherRoot;
  gnutls_pk_algorithm_t algorithm;
  unsigned serverBits;
  unsigned rootBits;
  gnutls_sign_algorithm_t signature;
  ServerKeyType type;
};

// ECDSA comes first with a 384-bit server key under a 256-bit root; RSA uses 4096 bits for both.
std::vector<Family> families() {
  const MadeSet& set = madeSet();
  return {
      {"ECDSA", set.ecdsaServer, set.eccRoot, set.rsaRoot, GNUTLS_PK_ECDSA, 384, 256,
       GNUTLS_SIGN_ECDSA_SHA256, ServerKeyType::kEcdsa},
      {"RSA", set.rsaServer, set.rsaRoot, set.eccRoot, GNUTLS_PK_RSA, 4096, 4096,
       GNUTLS_SIGN_RSA_SHA256, ServerKeyType::kRsa},
  };
}

// Time checks are off so the verdicts do not depend on the clock; the profile flag makes
// verification also enforce the GnuTLS high security profile.
constexpr unsigned kTimelessHighProfile = GNUTLS_VERIFY_DISABLE_TIME_CHECKS |
                                          GNUTLS_VERIFY_DISABLE_TRUSTED_TIME_CHECKS |
                                          GNUTLS_PROFILE_TO_VFLAGS(GNUTLS_PROFILE_HIGH);

TEST_F(CertificateSet, ConcurrentMakersEndWithOneSetOfPrivateFiles) {
  const MadeSet& set = madeSet();
  EXPECT_TRUE(set.sameForBoth);
  struct stat st {};
  ASSERT_EQ(::lstat(set.folder.c_str(), &st), 0);
  // Masking with 07777 keeps the setuid, setgid and sticky bits, so any of those being set would
  // also fail the 0700 comparison.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(set.folder)) {
    const std::string name = entry.path().filename().string();
    names.insert(name);
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, name.ends_with(".key") ? 0600u : 0644u) << name;
  }
  EXPECT_EQ(names, (std::set<std::string>{"ecc-root.crt", "rsa-root.crt", "ecdsa-server.crt",
                                          "ecdsa-server.key", "rsa-server.crt", "rsa-server.key"}));
  // No work folder is left beside it; the lock file is.
  std::size_t beside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(set.folder.parent_path())) {
    // Counts every entry of the parent folder other than the set folder; the single expected entry
    // is the lock file.
    beside += entry.path() != set.folder;
  }
  EXPECT_EQ(beside, 1u);
  // No file of the set holds a root's key: only the two server keys are private keys.
  std::size_t privateKeys = 0;
  for (const auto& entry : std::filesystem::directory_iterator(set.folder)) {
    // Every PEM private key header contains this text, so a root key stored in any file would push
    // the count above two.
    privateKeys += slurp(entry.path()).find("PRIVATE KEY") != std::string::npos;
  }
  EXPECT_EQ(privateKeys, 2u);

  SetFault fault;
  // The roots come back in a fixed order, ECC then RSA, each byte-equal to its file.
  auto roots = loadRootCertificates(set.folder.string(), fault);
  ASSERT_TRUE(roots.has_value()) << fault.line();
  ASSERT_EQ(roots->size(), 2u);
  EXPECT_EQ((*roots)[0].name, "ECC");
  EXPECT_EQ((*roots)[0].pem, set.eccRoot);
  EXPECT_EQ((*roots)[1].name, "RSA");
  EXPECT_EQ((*roots)[1].pem, set.rsaRoot);
}

TEST_F(CertificateSet, ServerCertificateIsIssuedByItsRootForTheLoopbackNames) {
  const std::time_t now = std::time(nullptr);
  for (const Family& family : families()) {
    SCOPED_TRACE(family.name);
    Crt server = importCrt(family.server);
    Crt root = importCrt(family.root);
    Crt otherRoot = importCrt(family.otherRoot);
    ASSERT_TRUE(server && root && otherRoot);

    gnutls_x509_crt_t roots[] = {root.get()};
    // Starting from ~0u means a status the call failed to write can never pass as 0.
    unsigned status = ~0u;
    ASSERT_EQ(gnutls_x509_crt_verify(server.get(), roots, 1, kTimelessHighProfile, &status), 0);
    EXPECT_EQ(status, 0u);
    roots[0] = otherRoot.get();
    // verify still returns 0 here because the call itself succeeded; the rejection shows only in
    // the status bits.
    ASSERT_EQ(gnutls_x509_crt_verify(server.get(), roots, 1, kTimelessHighProfile, &status), 0);
    EXPECT_NE(status, 0u) << "verifies against the root of the other key type";

    unsigned bits = 0;
    EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(server.get(), &bits), family.algorithm);
    EXPECT_EQ(bits, family.serverBits);
    EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(server.get()), family.signature);

    // Valid now, and never beyond its root.
    EXPECT_LT(gnutls_x509_crt_get_activation_time(server.get()), now);
    // 5 * 365 * 86400 is 157,680,000 seconds, so the server certificate must stay valid for more
    // than five 365-day years from now.
    EXPECT_GT(gnutls_x509_crt_get_expiration_time(server.get()), now + 5 * 365 * 86400);
    EXPECT_LT(gnutls_x509_crt_get_expiration_time(server.get()),
              gnutls_x509_crt_get_expiration_time(root.get()));

    // Exactly one DNS name and one IPv4 address, in that order.
    EXPECT_EQ(altNames(server.get()), (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1."}));
    for (const char* name : {"localhost", "127.0.0.1"}) {
      EXPECT_NE(gnutls_x509_crt_check_hostname(server.get(), name), 0u) << name;
    }
    for (const char* name : {"example.com", "127.0.0.2", "localhost.example.com"}) {
      EXPECT_EQ(gnutls_x509_crt_check_hostname(server.get(), name), 0u) << name;
    }
    EXPECT_TRUE(keyPurposes(server.get()).contains(GNUTLS_KP_TLS_WWW_SERVER));
    // Zero here means the server certificate is not a CA.
    EXPECT_EQ(gnutls_x509_crt_get_ca_status(server.get(), nullptr), 0);
  }
}

TEST_F(CertificateSet, RootsAreSelfSignedCasOnlyForLoopbackNames) {
  Crt ecc = importCrt(madeSet().eccRoot);
  Crt rsa = importCrt(madeSet().rsaRoot);
  ASSERT_TRUE(ecc && rsa);
  gnutls_datum_t eccSubject{}, rsaSubject{};
  // get_raw_dn allocates its output, which is freed with gnutls_free after the comparison; both
  // roots must carry one identical subject.
  ASSERT_EQ(gnutls_x509_crt_get_raw_dn(ecc.get(), &eccSubject), 0);
  ASSERT_EQ(gnutls_x509_crt_get_raw_dn(rsa.get(), &rsaSubject), 0);
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(eccSubject.data), eccSubject.size),
            std::string_view(reinterpret_cast<char*>(rsaSubject.data), rsaSubject.size));
  gnutls_free(eccSubject.data);
  gnutls_free(rsaSubject.data);

  for (const Family& family : families()) {
    SCOPED_TRACE(family.name);
    Crt root = importCrt(family.root);
    Crt server = importCrt(family.server);
    ASSERT_TRUE(root && server);

    gnutls_x509_crt_t self[] = {root.get()};
    unsigned status = ~0u;
    ASSERT_EQ(gnutls_x509_crt_verify(root.get(), self, 1, kTimelessHighProfile, &status), 0);
    EXPECT_EQ(status, 0u);
    // check_issuer is nonzero when the second certificate issued the first: the root issued itself
    // and the server certificate.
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
    // A positive return marks the root as a CA; a pathLength of -1 means no path length limit was
    // set.
    EXPECT_GT(gnutls_x509_crt_get_basic_constraints(root.get(), &critical, &ca, &pathLength), 0);
    EXPECT_EQ(critical, 1u);
    EXPECT_EQ(pathLength, -1);
    unsigned usage = 0;
    ASSERT_EQ(gnutls_x509_crt_get_key_usage(root.get(), &usage, nullptr), 0);
    for (unsigned bit :
         {GNUTLS_KEY_DIGITAL_SIGNATURE, GNUTLS_KEY_NON_REPUDIATION, GNUTLS_KEY_DATA_ENCIPHERMENT,
          GNUTLS_KEY_KEY_AGREEMENT, GNUTLS_KEY_KEY_CERT_SIGN, GNUTLS_KEY_CRL_SIGN}) {
      // Each listed usage bit must be present; extra bits are not checked.
      EXPECT_NE(usage & bit, 0u) << bit;
    }
    EXPECT_EQ(keyPurposes(root.get()),
              (std::set<std::string>{GNUTLS_KP_TLS_WWW_SERVER, GNUTLS_KP_TLS_WWW_CLIENT}));
    EXPECT_EQ(altNames(root.get()), std::vector<std::string>{"DNS:localhost"});

    gnutls_x509_name_constraints_t raw = nullptr;
    ASSERT_EQ(gnutls_x509_name_constraints_init(&raw), 0);
    // Constraints owns raw and releases it at the end of each loop pass, also after an early
    // ASSERT return.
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
      // check returns nonzero when the root's constraints permit the name.
      EXPECT_EQ(gnutls_x509_name_constraints_check(
                    raw, static_cast<gnutls_x509_subject_alt_name_t>(entry.type), &name) != 0,
                entry.allowed)
          << entry.type << " " << entry.name.size();
    }
    for (auto type : {GNUTLS_SAN_DNSNAME, GNUTLS_SAN_IPADDRESS}) {
      // The server certificate's own names must pass the root's constraints for both name types.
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
    // serverKeyType turns a raw flag word into the key family served.
    EXPECT_EQ(serverKeyType(c.flags), c.type) << c.flags;
  }
}

TEST_F(CertificateSet, ServerKeyFitsItsCertificate) {
  for (const Family& family : families()) {
    SCOPED_TRACE(family.name);
    SetFault fault;
    auto credentials = loadServerCredentials(madeSet().folder.string(), family.type, fault);
    ASSERT_TRUE(credentials.has_value()) << fault.line();
    // The returned certificate must be the exact contents of the file.
    EXPECT_EQ(credentials->certificate, family.server);
    Crt crt = importCrt(family.server);
    ASSERT_TRUE(crt);
    EXPECT_TRUE(std::string_view(credentials->key.c_str()).starts_with("-----BEGIN "));
    EXPECT_EQ(keyId(credentials->key), keyId(crt.get()));
    // GnuTLS accepts the pair only if the key matches the certificate.
    EXPECT_GE(loadCredentials(family.server, credentials->key), 0);
  }
}

// A key someone else could have written or read is refused, naming the file; so is a set whose
// folder is open to others. The set is copied so each case spoils only its own.
TEST_F(CertificateSet, KeyFilesOthersCouldHaveMadeAreRefused) {
  namespace fs = std::filesystem;
  // Cases run in a folder beside the shared set and each get a fresh copy, so no spoil reaches the
  // set that other tests read.
  const fs::path work = madeSet().folder.parent_path() / "cases";
  const struct {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    bool folderAtFault;
    const char* reason;
  } cases[] = {
      {"missing", [](const fs::path& key) { fs::remove(key); }, false, "missing"},
      {"group-readable", [](const fs::path& key) { ::chmod(key.c_str(), 0640); }, false,
       "open to other users"},
      {"other-readable", [](const fs::path& key) { ::chmod(key.c_str(), 0604); }, false,
       "open to other users"},
      {"a link to a good key",
       [](const fs::path& key) {
         fs::rename(key, key.string() + ".real");
         fs::create_symlink(key.string() + ".real", key);
       },
       false, "a link"},
      {"a FIFO",
       [](const fs::path& key) {
         fs::remove(key);
         ::mkfifo(key.c_str(), 0600);
       },
       false, "not a regular file"},
      {"another user's",
       [](const fs::path& key) {
         // Giving a file to another user needs privilege; without it the case is skipped.
         if (::chown(key.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
           GTEST_SKIP() << "no right to give the file away";
         }
       },
       false, "owned by another user"},
      {"folder writable by others",
       [](const fs::path& key) { ::chmod(key.parent_path().c_str(), 0777); }, true,
       "open to other users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = work / "certificates";
    // Each case starts from an empty work folder, so the previous case's spoil is gone.
    fs::remove_all(work);
    fs::create_directories(work);
    fs::copy(madeSet().folder, folder);
    ::chmod(folder.c_str(), 0700);
    const fs::path key = folder / "ecdsa-server.key";
    c.spoil(key);
    // GTEST_SKIP inside the lambda only marks the test as skipped and returns from the lambda, so
    // this check ends the whole test, including the cases after it.
    if (testing::Test::IsSkipped()) return;
    SetFault fault;
    // The set counts as present: a spoilt key is never replaced by a new set.
    if (!c.folderAtFault) {
      EXPECT_TRUE(ensureCertificateSet(folder.string(), fault));
    }
    auto credentials = loadServerCredentials(folder.string(), ServerKeyType::kEcdsa, fault);
    EXPECT_FALSE(credentials.has_value());
    // A folder fault names the folder; any other fault names the key file itself.
    EXPECT_EQ(fault.file, c.folderAtFault ? folder.string() : key.string());
    EXPECT_EQ(fault.reason, c.reason);
    // The other key of the set is untouched and still loads (the folder permitting).
    if (!c.folderAtFault) {
      // fault is reused here; only whether the load succeeds is checked.
      EXPECT_TRUE(loadServerCredentials(folder.string(), ServerKeyType::kRsa, fault).has_value());
    }
  }
  fs::remove_all(work);
}

// A set is made only where no one else could have prepared or may change the place: never in
// another account's home (root running with someone's HOME), a shared /tmp, or through a link.
TEST_F(CertificateSet, NoSetIsMadeInAPlaceOthersControl) {
  namespace fs = std::filesystem;
  const fs::path work = madeSet().folder.parent_path() / "places";
  const struct {
    const char* name;
    std::function<fs::path()> prepare;  // the state folder to make the set in
    const char* reason;
  } cases[] = {
      {"another account's home",
       [&] {
         fs::create_directories(work / "home");
         // An empty path tells the loop below that this account may not give the folder away.
         if (::chown((work / "home").c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
           return fs::path();
         }
         return work / "home" / ".local" / "state";
       },
       "owned by another user"},
      {"a folder everyone may write",
       [&] {
         fs::create_directories(work / "shared");
         ::chmod((work / "shared").c_str(), 01777);
         return work / "shared" / "state";
       },
       "open to other users"},
      {"a link on the way",
       [&] {
         fs::create_directories(work / "real");
         // work/link points to work/real, so the state path passes through a link.
         fs::create_directory_symlink(work / "real", work / "link");
         return work / "link" / "state";
       },
       "a link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work);
    fs::create_directories(work);
    const fs::path state = c.prepare();
    if (state.empty()) continue;  // no right to give a folder away here
    SetFault fault;
    EXPECT_FALSE(ensureCertificateSet((state / "certificates").string(), fault));
    // The fault names the state folder, the place found wrong, not the certificates folder below
    // it.
    EXPECT_EQ(fault.file, state.string());
    EXPECT_EQ(fault.reason, c.reason);
    // A refusal leaves nothing behind: the certificates folder was never made.
    EXPECT_FALSE(fs::exists(state / "certificates"));
  }
  fs::remove_all(work);
}

}  // namespace
}  // namespace qm::server
