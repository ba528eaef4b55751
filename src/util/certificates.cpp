/*
 * Builds and reads this user's loopback certificate set with GnuTLS. ensureCertificateSet checks
 * the folder and takes a file lock beside it. It then fills a temporary sibling folder by calling
 * makeFamily for the ECC family and then the RSA family, and renames that folder into place only
 * if the target is still absent. makeFamily generates a root key, self-signs a name-constrained
 * root with it, issues the server certificate under that root, drops the root key and writes the
 * root, the server certificate and the server key as PEM. The two loaders read those files back
 * through the platform's private-file checks, choosing names from the same Family table the writer
 * used.
 */
#include "util/certificates.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/private_files.h"
#include "util/gnutls_owners.h"

namespace qm::server {

namespace {

// Joined to the state folder by certificateFolder; the file names below reach both the writer and
// the loaders only through the Family table.
constexpr char kFolderName[] = "certificates";
constexpr char kEccRootFile[] = "ecc-root.crt";
constexpr char kRsaRootFile[] = "rsa-root.crt";
constexpr char kEcdsaServerFile[] = "ecdsa-server.crt";
constexpr char kEcdsaKeyFile[] = "ecdsa-server.key";
constexpr char kRsaServerFile[] = "rsa-server.crt";
constexpr char kRsaKeyFile[] = "rsa-server.key";

// Subject of both roots and issuer of the server certificates; the order of the attributes in the
// certificate is country, common name, organisation, unit (the text lists them last to first).
constexpr char kRootDn[] =
    "OU=Quillmark Loopback Server,O=Quillmark,CN=Quillmark Local Root CA,C=ZZ";
constexpr char kServerDn[] = "CN=localhost,OU=Quillmark Loopback Server,O=Quillmark,C=ZZ";

// A day back for clocks a little behind; the server certificate ends a day before its root.
constexpr std::chrono::hours kBackdate{24};
// Twenty years counted in hours: 24 × 365 × 20 = 175200.
constexpr std::chrono::hours kRootLifetime{24 * 365 * 20};
// Both kinds start at now − 24 h, so a server made with its root expires 48 hours before it
// (175200 − 48 = 175152 hours of life).
constexpr std::chrono::hours kServerLifetime = kRootLifetime - 2 * kBackdate;

using tls::Constraints;
using tls::Crt;
using tls::datum;
using tls::Privkey;

// A buffer GnuTLS allocated; wiped before it is freed, as it may hold a key.
struct Datum {
  gnutls_datum_t value{nullptr, 0};
  ~Datum() {
    if (value.data != nullptr) wipe(value.data, value.size);
    gnutls_free(value.data);
  }
  // A view into the GnuTLS buffer with no copy, so it must be used before the Datum is destroyed.
  std::string_view text() const { return {reinterpret_cast<const char*>(value.data), value.size}; }
};

// Null on any failure. For ECDSA, `bits` carries a curve encoded with GNUTLS_CURVE_TO_BITS rather
// than a key length.
Privkey generateKey(gnutls_pk_algorithm_t algorithm, unsigned bits) {
  gnutls_x509_privkey_t raw = nullptr;
  if (gnutls_x509_privkey_init(&raw) != 0) return nullptr;
  // Ownership is taken before generation so that a failed generate2 still deinitialises the key
  // when nullptr is returned.
  Privkey key(raw);
  if (gnutls_x509_privkey_generate2(raw, algorithm, bits, 0, nullptr, 0) != 0) return nullptr;
  return key;
}

// Nine random bytes, the first one below 0x80 and not zero so the serial is positive and keeps
// all nine bytes.
bool setSerial(gnutls_x509_crt_t crt) {
  // Nine bytes is the serial's full length, as the certificate stores it.
  std::array<unsigned char, 9> serial{};
  if (gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()) != 0) return false;
  // Keeps the low four bits and forces 0x40, so the first byte lies in 0x40–0x4F. For example, a
  // random 0xB7 becomes 0x47: the top bit is clear and the byte is never zero.
  serial[0] = static_cast<unsigned char>(0x40 | (serial[0] & 0x0F));
  return gnutls_x509_crt_set_serial(crt, serial.data(), serial.size()) == 0;
}

bool setNames(gnutls_x509_crt_t crt, const char* dn, bool withAddress) {
  if (gnutls_x509_crt_set_dn(crt, dn, nullptr) != 0) return false;
  if (gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9,
                                           GNUTLS_FSAN_APPEND) != 0) {
    return false;
  }
  // Four bytes in network order, the form GnuTLS takes for an IPv4 alternative name.
  static constexpr unsigned char kLoopback[] = {127, 0, 0, 1};
  return !withAddress || gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, kLoopback,
                                                              4, GNUTLS_FSAN_APPEND) == 0;
}

// Everything but the names and the signature, common to roots and server certificates.
Crt newCertificate(gnutls_x509_privkey_t key, std::chrono::hours lifetime) {
  gnutls_x509_crt_t raw = nullptr;
  if (gnutls_x509_crt_init(&raw) != 0) return nullptr;
  // Ownership is taken at once, so every early nullptr frees the certificate.
  Crt crt(raw);
  // Read once, so that the activation and expiration times share one base.
  const auto now = std::chrono::system_clock::now();
  const auto seconds = [](auto at) { return std::chrono::system_clock::to_time_t(at); };
  // Version 3 is the X.509 version that carries the extensions set later.
  if (gnutls_x509_crt_set_version(raw, 3) != 0 || !setSerial(raw) ||
      gnutls_x509_crt_set_activation_time(raw, seconds(now - kBackdate)) != 0 ||
      gnutls_x509_crt_set_expiration_time(raw, seconds(now - kBackdate + lifetime)) != 0 ||
      gnutls_x509_crt_set_key(raw, key) != 0) {
    return nullptr;
  }
  // gnutls_x509_crt_get_key_id with flags 0 yields the 20-byte SHA-1 key identifier. makeServer
  // reads it back from the root as the authority key id.
  unsigned char id[20];
  std::size_t size = sizeof id;
  if (gnutls_x509_crt_get_key_id(raw, 0, id, &size) != 0 ||
      gnutls_x509_crt_set_subject_key_id(raw, id, size) != 0) {
    return nullptr;
  }
  return crt;
}

// A root that may vouch for localhost, 127.0.0.1 and ::1 and nothing else (critical name
// constraints), self-signed with SHA-256.
Crt makeRoot(gnutls_x509_privkey_t key, bool rsa) {
  // The key is owned by the caller; this call only borrows it for the key, the identifier and the
  // signature.
  Crt crt = newCertificate(key, kRootLifetime);
  if (!crt) return nullptr;
  gnutls_x509_crt_t raw = crt.get();
  unsigned usage = GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_NON_REPUDIATION |
                   GNUTLS_KEY_DATA_ENCIPHERMENT | GNUTLS_KEY_KEY_AGREEMENT |
                   GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN;
  // Only RSA keys can encipher a key for transport, so only the RSA root claims that usage.
  if (rsa) usage |= GNUTLS_KEY_KEY_ENCIPHERMENT;
  gnutls_x509_name_constraints_t rawConstraints = nullptr;
  // Constraints owns the object, so every failure path below frees it.
  if (gnutls_x509_name_constraints_init(&rawConstraints) != 0) return nullptr;
  Constraints constraints(rawConstraints);
  // Each IP constraint is an address followed by a mask of the same length: 8 bytes for IPv4 and
  // 32 for IPv6.
  static constexpr unsigned char kIpv4[] = {127, 0, 0, 1, 255, 255, 255, 255};
  static constexpr unsigned char kIpv6[] = {0,    0,    0,    0,    0,    0,    0,    0,
                                            0,    0,    0,    0,    0,    0,    0,    1,
                                            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const gnutls_datum_t localhost = datum("localhost");
  const gnutls_datum_t ipv4 = datum({reinterpret_cast<const char*>(kIpv4), sizeof kIpv4});
  const gnutls_datum_t ipv6 = datum({reinterpret_cast<const char*>(kIpv6), sizeof kIpv6});
  // No IP alternative name is set on the root. CA is 1 with path length −1 (no limit), and the
  // name constraints are marked critical. The self-signature comes last, because a signature only
  // covers the fields set before it.
  if (!setNames(raw, kRootDn, false) || gnutls_x509_crt_set_basic_constraints(raw, 1, -1) != 0 ||
      gnutls_x509_crt_set_key_usage(raw, usage) != 0 ||
      gnutls_x509_crt_set_key_purpose_oid(raw, GNUTLS_KP_TLS_WWW_SERVER, 0) != 0 ||
      gnutls_x509_crt_set_key_purpose_oid(raw, GNUTLS_KP_TLS_WWW_CLIENT, 0) != 0 ||
      gnutls_x509_name_constraints_add_permitted(rawConstraints, GNUTLS_SAN_DNSNAME, &localhost) !=
          0 ||
      gnutls_x509_name_constraints_add_permitted(rawConstraints, GNUTLS_SAN_IPADDRESS, &ipv4) !=
          0 ||
      gnutls_x509_name_constraints_add_permitted(rawConstraints, GNUTLS_SAN_IPADDRESS, &ipv6) !=
          0 ||
      gnutls_x509_crt_set_name_constraints(raw, rawConstraints, 1) != 0 ||
      gnutls_x509_crt_sign2(raw, raw, key, GNUTLS_DIG_SHA256, 0) != 0) {
    return nullptr;
  }
  return crt;
}

// The loopback server certificate (localhost, 127.0.0.1; server authentication) under the root.
Crt makeServer(gnutls_x509_privkey_t key, bool rsa, gnutls_x509_crt_t root,
               gnutls_x509_privkey_t rootKey) {
  // The key is the server's own; `root` and `rootKey` are only borrowed for the issuer side.
  Crt crt = newCertificate(key, kServerLifetime);
  if (!crt) return nullptr;
  gnutls_x509_crt_t raw = crt.get();
  // The root's identifier is 20 bytes (see newCertificate); gnutls_x509_crt_get_subject_key_id
  // updates `size` to the length it wrote.
  unsigned char id[64];
  std::size_t size = sizeof id;
  // Filled in by the query but not used.
  unsigned critical = 0;
  unsigned usage = GNUTLS_KEY_DIGITAL_SIGNATURE;
  if (rsa) usage |= GNUTLS_KEY_KEY_ENCIPHERMENT;
  // CA is 0, so this certificate cannot issue others. The authority key id copies the root's
  // subject key id to link the chain, and the root's key signs.
  if (!setNames(raw, kServerDn, true) || gnutls_x509_crt_set_basic_constraints(raw, 0, -1) != 0 ||
      gnutls_x509_crt_set_key_usage(raw, usage) != 0 ||
      gnutls_x509_crt_set_key_purpose_oid(raw, GNUTLS_KP_TLS_WWW_SERVER, 0) != 0 ||
      gnutls_x509_crt_get_subject_key_id(root, id, &size, &critical) != 0 ||
      gnutls_x509_crt_set_authority_key_id(raw, id, size) != 0 ||
      gnutls_x509_crt_sign2(raw, root, rootKey, GNUTLS_DIG_SHA256, 0) != 0) {
    return nullptr;
  }
  return crt;
}

// Everything needed to make one root and server pair and to find its files again.
struct Family {
  const char* rootName;
  const char* rootFile;
  const char* serverFile;
  const char* keyFile;
  gnutls_pk_algorithm_t algorithm;
  unsigned rootBits;
  unsigned serverBits;
};

// The root uses the bit count of the P-256 curve and the server uses that of P-384.
const Family kEcc{"ECC",
                  kEccRootFile,
                  kEcdsaServerFile,
                  kEcdsaKeyFile,
                  GNUTLS_PK_ECDSA,
                  GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1),
                  GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP384R1)};
const Family kRsa{"RSA", kRsaRootFile, kRsaServerFile, kRsaKeyFile, GNUTLS_PK_RSA, 4096, 4096};

// PEM text written with mode 0644 through writeNewFile; the buffer is wiped and freed when `pem`
// leaves scope.
bool exportTo(const std::string& path, gnutls_x509_crt_t crt) {
  Datum pem;
  return gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &pem.value) == 0 &&
         platform::writeNewFile(path, pem.text(), 0644);
}

// One root and its server certificate into `folder`; the root's key lives only in this call.
bool makeFamily(const Family& family, const std::string& folder, SetFault& fault) {
  // The algorithm decides the RSA-only key usage in both makeRoot and makeServer.
  const bool rsa = family.algorithm == GNUTLS_PK_RSA;
  // The fault is set before each stage, so any early false reports the file being made at that
  // moment.
  fault = {folder + "/" + family.rootFile, "could not be made"};
  Privkey rootKey = generateKey(family.algorithm, family.rootBits);
  if (!rootKey) return false;
  Crt root = makeRoot(rootKey.get(), rsa);
  if (!root || !exportTo(folder + "/" + family.rootFile, root.get())) return false;

  fault = {folder + "/" + family.serverFile, "could not be made"};
  Privkey serverKey = generateKey(family.algorithm, family.serverBits);
  if (!serverKey) return false;
  Crt server = makeServer(serverKey.get(), rsa, root.get(), rootKey.get());
  // The root has signed all it ever will: its key goes before anything is written.
  rootKey.reset();
  if (!server || !exportTo(folder + "/" + family.serverFile, server.get())) return false;

  fault = {folder + "/" + family.keyFile, "could not be made"};
  Datum key;
  // Only the server key is exported, with mode 0600. The root key never reaches disk.
  return gnutls_x509_privkey_export2(serverKey.get(), GNUTLS_X509_FMT_PEM, &key.value) == 0 &&
         platform::writeNewFile(folder + "/" + family.keyFile, key.text(), 0600);
}

// The folder's parent and the folder's own name.
std::pair<std::string, std::string> split(const std::string& folder) {
  // For example, "/home/u/.state/certificates" gives {"/home/u/.state", "certificates"}. A
  // trailing slash would leave the name empty.
  std::filesystem::path path(folder);
  return {path.parent_path().string(), path.filename().string()};
}

}  // namespace

// Examples: flags 0 give RSA, 0x3 gives RSA and 0x2 gives ECDSA.
ServerKeyType serverKeyType(std::uint32_t osFlags) {
  return osFlags == 0 || (osFlags & 0x1) != 0 ? ServerKeyType::kRsa : ServerKeyType::kEcdsa;
}

// An empty result makes ensureCertificateSet fail with "no home".
std::string certificateFolder() {
  std::string state = platform::stateFolder();
  return state.empty() ? std::string() : state + "/" + kFolderName;
}

bool ensureCertificateSet(const std::string& folder, SetFault& fault) {
  if (folder.empty()) {
    fault = {"<state folder>", "no home"};
    return false;
  }
  // Three outcomes: true when the folder is there and acceptable, false when it is missing, and
  // nullopt (with the fault set) for any other state.
  auto present = [&] {
    platform::PrivateFileFault state = platform::checkPrivateFolder(folder);
    if (state == platform::PrivateFileFault::kMissing) return std::optional<bool>(false);
    if (state == platform::PrivateFileFault::kNone) return std::optional<bool>(true);
    fault = {folder, platform::faultText(state)};
    return std::optional<bool>();
  };
  // The first check takes no lock, so a set that already exists costs one folder check.
  std::optional<bool> there = present();
  if (!there) return false;
  if (*there) return true;

  const auto [parent, name] = split(folder);
  // The parent is checked and created before the lock, because the lock file lives in the parent.
  if (platform::PrivateFileFault place = platform::checkPlaceToMake(parent);
      place != platform::PrivateFileFault::kNone) {
    fault = {parent, platform::faultText(place)};
    return false;
  }
  if (!platform::createPrivateFolders(parent)) {
    fault = {parent, "could not be made"};
    return false;
  }
  // One maker at a time; whoever waited finds the set made.
  std::optional<platform::FileLock> lock = platform::FileLock::acquire(folder + ".lock");
  if (!lock) {
    fault = {folder + ".lock", "could not be opened"};
    return false;
  }
  // Checked again under the lock, because another process may have finished the set while this one
  // waited.
  there = present();
  if (!there) return false;
  if (*there) return true;

  // The work folder is a sibling in the same parent, so the later rename stays within one folder.
  const std::string work = platform::makeTemporaryFolder(parent + "/." + name + ".new-");
  if (work.empty()) {
    fault = {parent, "not writable"};
    return false;
  }
  // ECC goes first. Short-circuiting leaves the fault from whichever family failed, and a failure
  // in ECC means RSA is never attempted.
  bool made = makeFamily(kEcc, work, fault) && makeFamily(kRsa, work, fault);
  if (made && !platform::renameIfAbsent(work, folder)) {
    // Made by someone who took no lock (another version): that set stands.
    made = present().value_or(false);
  }
  std::error_code ignored;
  // After a successful rename there is nothing left here to remove. After a failure this discards
  // the partial set; errors are ignored so that nothing throws.
  std::filesystem::remove_all(work, ignored);
  return made;
}

// The order comes from the list below, ECC then RSA. The first unreadable file ends the call with
// nullopt and its fault, never with a partial vector.
std::optional<std::vector<RootCertificate>> loadRootCertificates(const std::string& folder,
                                                                 SetFault& fault) {
  std::vector<RootCertificate> roots;
  for (const Family* family : {&kEcc, &kRsa}) {
    const std::string file = folder + "/" + family->rootFile;
    std::string pem;
    platform::PrivateFileFault state = platform::readPrivateFile(file, false, pem);
    if (state != platform::PrivateFileFault::kNone) {
      fault = {file, platform::faultText(state)};
      return std::nullopt;
    }
    roots.push_back({family->rootName, std::move(pem)});
  }
  return roots;
}

std::optional<ServerCredentials> loadServerCredentials(const std::string& folder,
                                                       ServerKeyType type, SetFault& fault) {
  // Any type other than kRsa selects the ECC family.
  const Family& family = type == ServerKeyType::kRsa ? kRsa : kEcc;
  // The folder itself is checked before either file is read.
  if (platform::PrivateFileFault state = platform::checkPrivateFolder(folder);
      state != platform::PrivateFileFault::kNone) {
    fault = {folder, platform::faultText(state)};
    return std::nullopt;
  }
  ServerCredentials credentials;
  const std::string certificateFile = folder + "/" + family.serverFile;
  platform::PrivateFileFault state =
      platform::readPrivateFile(certificateFile, false, credentials.certificate);
  if (state != platform::PrivateFileFault::kNone) {
    fault = {certificateFile, platform::faultText(state)};
    return std::nullopt;
  }
  const std::string keyFile = folder + "/" + family.keyFile;
  // The key is read directly into the Secret's storage; the true flag here differs from the false
  // used for certificate files.
  state = platform::readPrivateFile(keyFile, true, credentials.key.get());
  if (state != platform::PrivateFileFault::kNone) {
    fault = {keyFile, platform::faultText(state)};
    return std::nullopt;
  }
  return credentials;
}

}  // namespace qm::server
